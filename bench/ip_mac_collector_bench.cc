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
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/json_codec.h"
#include "base/context.h"
#include "config/config.h"
#include "log/logger.h"
#include "netconf/op_results.h"
#include "tasks/ip_mac_filters.h"
#include "tasks/qos_task.h"

namespace qos {
namespace {

constexpr int kEntries = 100000;

std::string Mac(int prefix, int i) {
  char b[32];
  std::snprintf(b, sizeof b, "%04x-%04x-%04x", prefix, (i >> 16) & 0xffff, i & 0xffff);
  return b;
}

// Seven in ten entries sit behind Eth-Trunk1 (they fill the map), one on a
// core GE port, one on a 100GE uplink (dropped), one is filtered out (a
// private address or a VMware MAC). Every twentieth address is IPv6.
std::string ArpModule() {
  std::string s;
  s.reserve(size_t{kEntries} * 220);
  s += "<arp><arpTables>\n";
  char b[512];
  for (int i = 0; i < kEntries; ++i) {
    std::string ip = i % 20 == 3 ? "2400:cb00::" + std::to_string(i % 65536)
                                 : "11." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) +
                                       "." + std::to_string(i & 255);
    std::string mac = Mac(0x00e0, i);
    std::string port = "Eth-Trunk1";
    switch (i % 10) {
      case 7: port = "10GE1/0/" + std::to_string(1 + i % 48); break;
      case 8: port = "100GE1/0/" + std::to_string(1 + i % 4); break;
      case 9:
        if (i % 20 == 9) ip = "10.0." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
        else mac = "0050-56" + Mac(0, i).substr(7);  // VMware
        break;
    }
    std::snprintf(b, sizeof b,
                  "<arpTable><ipAddr>%s</ipAddr><macAddr>%s</macAddr><styleType>dynamic</styleType>"
                  "<ifName>Vlanif10</ifName><slotId>1</slotId><work-if-name>%s</work-if-name></arpTable>\n",
                  ip.c_str(), mac.c_str(), port.c_str());
    s += b;
  }
  return s + "</arpTables></arp>";
}

// Access switch `which` (0 or 1): the first sees every core MAC, one in eight
// on its Eth-Trunk uplink; the second sees every other core MAC and as many
// MACs the core does not know.
std::string MacModule(int which) {
  std::string s;
  s.reserve(size_t{kEntries} * 200);
  s += "<mac><vlanFdbDynamics>\n";
  char b[512];
  for (int i = 0; i < kEntries; ++i) {
    std::string mac = which == 0 || i % 2 == 0 ? Mac(0x00e0, i) : Mac(0x00e1, i);
    std::string port = i % 8 == 0 ? "Eth-Trunk1" : "10GE1/0/" + std::to_string(1 + i % 48);
    std::snprintf(b, sizeof b,
                  "<vlanFdbDynamic><slotId>1</slotId><vlanId>10</vlanId><macAddress>%s</macAddress>"
                  "<macType>dynamic</macType><outIfName>%s</outIfName><learnedPeriod>300</learnedPeriod>"
                  "</vlanFdbDynamic>\n",
                  mac.c_str(), port.c_str());
    s += b;
  }
  return s + "</vlanFdbDynamics></mac>";
}

int64_t PeakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  return -1;
}

void ResetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

void BM_CollectorPipeline(benchmark::State& state) {
  const std::string arp = ArpModule(), macA = MacModule(0), macB = MacModule(1);
  size_t reported = 0, bytes = 0;
  ResetPeakRss();
  for (auto _ : state) {
    auto entries = GetArpTableResult(arp);
    if (!entries) return state.SkipWithError(entries.error().text().c_str());
    CoreArp core;
    for (const ArpTable& e : *entries) SortCoreArpEntry(e, core);
    PostIpMac report{"kg-bench", {}};
    reported = core.own.size();
    report.Switches.push_back(SwitchMac{"127.0.0.1", "core", "core-1", std::move(core.own)});
    for (const std::string* xml : {&macA, &macB}) {
      auto macs = GetMacAddressResult(*xml);
      if (!macs) return state.SkipWithError(macs.error().text().c_str());
      auto joined = JoinAccessMacEntries(*macs, core.ipByMac);
      reported += joined.size();
      report.Switches.push_back(SwitchMac{"127.0.0.2", "access", "access", std::move(joined)});
    }
    auto text = EncodeJson(report);
    if (!text) return state.SkipWithError(text.error().text().c_str());
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["reported"] = static_cast<double>(reported);
  state.counters["report_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_rss_MB"] = static_cast<double>(PeakRssKb()) / 1024;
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

bool Spawn(Child& c, const std::vector<std::string>& argv, const std::string& outFile) {
  c.out = outFile;
  c.pid = fork();
  if (c.pid == 0) {
    int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
    std::ofstream sc(root / "switches.yaml");
    sc << "switches:\n";
    sc << "  - address: 127.0.0.1\n    xml:\n      huawei-arp: |\n" << Indent(ArpModule()) << "\n";
    sc << "  - address: 127.0.0.2\n    xml:\n      huawei-mac: |\n" << Indent(MacModule(0)) << "\n";
    sc << "  - address: 127.0.0.3\n    xml:\n      huawei-mac: |\n" << Indent(MacModule(1)) << "\n";
  }
  {
    nlohmann::json data = nlohmann::json::array();
    const char* rows[][3] = {{"127.0.0.1", "core-1", "1"}, {"127.0.0.2", "access-1", "2"},
                             {"127.0.0.3", "access-2", "2"}};
    for (auto& r : rows)
      data.push_back({{"kg_group", "kg-bench"}, {"switch_name", r[1]}, {"switch_type", std::atoi(r[2])},
                      {"switch_IP", r[0]}, {"high_gb", 100}, {"uplink_ports", nlohmann::json::array()}});
    nlohmann::json scenario = {
        {"answers", {{"/velmark/get_high_gb", {{"envelope", {{"code", 0}, {"message", "ok"}, {"data", data}}}}}}}};
    std::ofstream(root / "central.json") << scenario.dump();
  }

  Child sw, central;
  const std::string bin = QOS_BINARY_DIR;
  Spawn(sw, {bin + "/switch-sim", "--scenario", (root / "switches.yaml").string(), "--port", "0",
             "--known-hosts", (root / "known_hosts").string()},
        (root / "switch-sim.out").string());
  Spawn(central, {bin + "/central-sim", "--scenario", (root / "central.json").string()},
        (root / "central-sim.out").string());
  const std::string swLine = AwaitLine(sw, "listening on port", std::chrono::seconds(120));
  const std::string cLine = AwaitLine(central, "listening on http://", std::chrono::seconds(30));
  if (swLine.empty() || cLine.empty()) return state.SkipWithError("simulators did not start");
  const int port = std::atoi(swLine.c_str() + swLine.find("port") + 5);
  const size_t at = cLine.find("http://");
  const std::string baseUrl = cLine.substr(at, cLine.find(' ', at) - at);

  static Config cfg;  // lives as long as anything a body may touch
  cfg.NetConfUserConfig_.KgGroup = "kg-bench";
  cfg.NetConfUserConfig_.Port = port;
  cfg.NetConfUserConfig_.UserName = "netconf";
  cfg.NetConfUserConfig_.Password = "netconf";
  cfg.NetConfUserConfig_.KnownHostsFile = (root / "known_hosts").string();
  cfg.SwitchQosServer_.Url = baseUrl;
  static Logger* mainLog = new Logger(Level::Info, (root / "logs").string(), "main");
  InstallStd(mainLog);
  fs::current_path(root / "bin");
  static QosTask* task = new QosTask(cfg, Context::Background());

  ResetPeakRss();
  for (auto _ : state) {
    Context ctx = Context::WithTimeout(Context::Background(), std::chrono::minutes(10));
    task->GetIpMacInfo(ctx);
  }
  state.counters["peak_rss_MB"] = static_cast<double>(PeakRssKb()) / 1024;

  std::ostringstream log;
  for (const auto& f : fs::directory_iterator(root / "logs"))
    if (f.path().filename().string().starts_with("collectorTask")) log << std::ifstream(f.path()).rdbuf();
  const std::string text = log.str();
  if (text.find("[ERROR]") != std::string::npos || text.find("GetIpMacInfo Task ending for kg-bench") == std::string::npos)
    state.SkipWithError("the run did not end cleanly; see the collectorTask log");
  const size_t post = text.rfind("PostIpMacInfo to server for ");
  if (post != std::string::npos)
    state.counters["report_MB"] = static_cast<double>(text.find('\n', post) - post - 28) / 1e6;
}
BENCHMARK(BM_CollectorRun)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace qos
