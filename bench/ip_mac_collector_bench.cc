// The IP-MAC collection at scale: a core switch with 100,000 ARP entries and
// two access switches with 100,000 MAC entries each.
//
// BM_CollectorPipeline: decode the three replies, filter and sort the ARP
//   entries, join the MAC entries through the map and encode the report, all
//   in memory.
// BM_CollectorRun: one whole GetIpMacInfo run against switch-sim and
//   central-sim, started as child processes on loopback, so that this
//   process holds only the agent's side: real SSH sessions, real HTTP, the
//   task log written under a temporary root.
//
// Both report the peak resident size of this process during the benchmark
// (VmHWM, reset through /proc/self/clear_refs before it starts).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "collector_work.h"
#include "config/config.h"
#include "log/logger.h"
#include "support/proc_status.h"
#include "tasks/qos_collector_task.h"

namespace qos {
namespace {

constexpr int kEntries = 100000;

void BM_CollectorPipeline(benchmark::State& state) {
  const bench::CollectorReplies replies = bench::MakeCollectorReplies(kEntries, false);
  size_t reported = 0, bytes = 0;
  testing::ResetPeakRss();
  for (auto _ : state) {
    bench::CollectorFiring firing;
    if (auto fired = bench::FireCollector(replies, firing); !fired)
      return state.SkipWithError(fired.error().text().c_str());
    reported = firing.reported;
    bytes = firing.text.size();
    benchmark::DoNotOptimize(firing.text);
  }
  state.counters["reported"] = static_cast<double>(reported);
  state.counters["report_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_rss_MB"] = static_cast<double>(testing::ProcStatusKb("VmHWM")) / 1024;
}
BENCHMARK(BM_CollectorPipeline)->Unit(benchmark::kMillisecond)->Iterations(5);

// A child program with its output in a file; ended by its PID.
struct Child {
  pid_t pid = -1;
  std::string out;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

bool Spawn(Child& c, const std::vector<std::string>& argv, const std::string& out_file) {
  c.out = out_file;
  c.pid = fork();
  if (c.pid == 0) {
    int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return c.pid > 0;
}

// Waits for a line holding `marker` in the child's output and returns it.
std::string AwaitLine(const Child& c, const std::string& marker, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(c.out);
    std::string line;
    while (std::getline(in, line))
      if (line.find(marker) != std::string::npos) return line;
    if (waitpid(c.pid, nullptr, WNOHANG) != 0) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

// XML as a YAML block scalar under a key indented by six blanks.
std::string Indent(const std::string& xml) {
  std::string out = "        ";
  for (char ch : xml) {
    out.push_back(ch);
    if (ch == '\n') out += "        ";
  }
  return out;
}

// A temporary agent root, removed with its contents.
struct TempRoot {
  std::filesystem::path path;
  TempRoot() {
    char tmpl[] = "/tmp/ip_mac_bench_XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
  }
  ~TempRoot() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::current_path("/", ec);
    std::filesystem::remove_all(path, ec);
  }
};

void BM_CollectorRun(benchmark::State& state) {
  namespace fs = std::filesystem;
  TempRoot tmp;
  if (tmp.path.empty()) return state.SkipWithError("mkdtemp failed");
  const fs::path root = tmp.path;
  fs::create_directories(root / "bin");
  fs::create_directories(root / "logs");

  {
    const bench::CollectorReplies replies = bench::MakeCollectorReplies(kEntries, true);
    std::ofstream sc(root / "switches.yaml");
    sc << "switches:\n";
    sc << "  - address: 127.0.0.1\n    xml:\n      huawei-arp: |\n" << Indent(replies.arp) << "\n";
    sc << "  - address: 127.0.0.2\n    xml:\n      huawei-mac: |\n"
       << Indent(replies.mac_a) << "\n";
    sc << "  - address: 127.0.0.3\n    xml:\n      huawei-mac: |\n"
       << Indent(replies.mac_b) << "\n";
  }
  malloc_trim(0);  // the replies' text is gone: hand its memory back before the peak is reset
  {
    nlohmann::json data = nlohmann::json::array();
    const char* rows[][3] = {{"127.0.0.1", "core-1", "1"},
                             {"127.0.0.2", "access-1", "2"},
                             {"127.0.0.3", "access-2", "2"}};
    for (auto& r : rows)
      data.push_back({{"kg_group", "kg-bench"},
                      {"switch_name", r[1]},
                      {"switch_type", std::atoi(r[2])},
                      {"switch_IP", r[0]},
                      {"high_gb", 100},
                      {"uplink_ports", nlohmann::json::array()}});
    nlohmann::json scenario = {
        {"answers",
         {{"/velmark/get_high_gb",
           {{"envelope", {{"code", 0}, {"message", "ok"}, {"data", data}}}}}}}};
    std::ofstream(root / "central.json") << scenario.dump();
  }

  Child sw, central;
  const std::string bin = QOS_BINARY_DIR;
  Spawn(sw,
        {bin + "/switch-sim", "--scenario", (root / "switches.yaml").string(), "--port", "0",
         "--known-hosts", (root / "known_hosts").string()},
        (root / "switch-sim.out").string());
  Spawn(central, {bin + "/central-sim", "--scenario", (root / "central.json").string()},
        (root / "central-sim.out").string());
  const std::string sw_line = AwaitLine(sw, "listening on port", std::chrono::seconds(120));
  const std::string c_line = AwaitLine(central, "listening on http://", std::chrono::seconds(30));
  if (sw_line.empty() || c_line.empty()) return state.SkipWithError("simulators did not start");
  const int port = std::atoi(sw_line.c_str() + sw_line.find("port") + 5);
  const size_t at = c_line.find("http://");
  const std::string base_url = c_line.substr(at, c_line.find(' ', at) - at);

  static Config cfg;  // lives as long as anything a body may touch
  cfg.netconf_user_config.kg_group = "kg-bench";
  cfg.netconf_user_config.port = port;
  cfg.netconf_user_config.user_name = "netconf";
  cfg.netconf_user_config.password = "netconf";
  cfg.netconf_user_config.known_hosts_file = (root / "known_hosts").string();
  cfg.switch_qos_server.url = base_url;
  static Logger* main_log = new Logger(Level::kInfo, (root / "logs").string(), "main");
  InstallStd(main_log);
  fs::current_path(root / "bin");
  AgentEffects fx(cfg, std::make_shared<FiringTally>());
  const TaskContext tc{cfg, Context::Background(), NetconfOptionsOf(cfg), fx};

  testing::ResetPeakRss();
  for (auto _ : state) {
    Context ctx = Context::WithTimeout(Context::Background(), std::chrono::minutes(10));
    (void)QosCollectorTask(tc).Run(ctx);
  }
  state.counters["peak_rss_MB"] = static_cast<double>(testing::ProcStatusKb("VmHWM")) / 1024;

  std::ostringstream log;
  for (const auto& f : fs::directory_iterator(root / "logs"))
    if (f.path().filename().string().starts_with("collectorTask"))
      log << std::ifstream(f.path()).rdbuf();
  const std::string text = log.str();
  if (text.find("[ERROR]") != std::string::npos ||
      text.find("GetIpMacInfo Task ending for kg-bench") == std::string::npos)
    state.SkipWithError("the run did not end cleanly; see the collectorTask log");
  const size_t post = text.rfind("PostIpMacInfo to server for ");
  if (post != std::string::npos)
    state.counters["report_MB"] = static_cast<double>(text.find('\n', post) - post - 28) / 1e6;
}
BENCHMARK(BM_CollectorRun)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace qos
