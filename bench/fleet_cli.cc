// One firing of QosQueue or QosCollector against a fleet of simulated switches
// on loopback (127.0.0.1, 127.0.0.2, ...) that answer every rpc after a delay,
// with netconfUserConfig.maxParallelSessions set, all in this process: the
// switch simulator, the central-server simulator and the task body.
//
//   fleet_cli queue|collector SWITCHES PARALLEL [DELAY_MS]
//
// QosQueue: the server lists every switch with two interfaces; every second
// switch holds an old DS on one of them, so it is read, written and read back
// (get-config, edit-config, get-config, close-session), the others are read
// only (get-config, close-session). QosCollector: the first switch is the
// core (version, ARP table, close), the others are access switches (MAC table,
// close), ten hosts each, every one joined to the core's ARP entry.
//
// Prints one line: firing_s, per_switch_s, threads (/proc/self/task) before,
// at peak and after the firing, resident KiB before and at peak (VmHWM, reset
// just before the firing) and ok=yes when the firing did what it should: no
// error, one session per switch with exactly the expected operations ending
// in close-session, the report in the server's order, and every thread the
// firing started gone again. Threads and memory are the whole process's: the
// simulated switches' session threads and buffers count with the agent's.
// Run one case per process, so one case's freed memory does not hide the next
// one's growth.
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/records.h"
#include "support/proc_status.h"
#include "support/task_env.h"
#include "switch-sim/faults.h"
#include "switch-sim/tables.h"

namespace qos {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::TaskEnv;

constexpr int kHostsPerAccess = 10;

int Threads() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

long StatusKb(const char* key) { return static_cast<long>(qos::testing::ProcStatusKb(key)); }

// The most threads seen while it runs, sampled every 2 ms.
class ThreadPeak {
 public:
  ThreadPeak()
      : peak_(Threads()), thread_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), Threads());
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  // Stops sampling; the peak, not counting the sampler itself.
  int Stop() {
    stop_ = true;
    thread_.join();
    return peak_ - 1;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_;
  std::thread thread_;
};

// Host k behind access switch sw: 00e0-SSSS-KKKK.
std::string Mac(int sw, int k) {
  return switchsim::NumberedMac(0x00e0, static_cast<uint32_t>(sw) << 16 | static_cast<uint32_t>(k));
}

// What the fleet is set up with and what each switch must have been asked.
struct Plan {
  std::vector<std::vector<std::string>> ops;  // per switch
  std::vector<std::string> report_order;      // collector: the report's switch addresses
};

Plan SetUpQueue(TaskEnv& env, int n) {
  Plan plan;
  json switches = json::array();
  for (int i = 0; i < n; ++i) {
    const std::string ip = TaskEnv::Address(i);
    switches.push_back(
        {{"swip", ip},
         {"switch_name", "sw-" + ip},
         {"switch_type", "access"},
         {"interfaces",
          {{{"name", "10GE1/0/1"}, {"ds", "ds1"}}, {{"name", "10GE1/0/2"}, {"ds", "ds2"}}}}});
    const bool differs = i % 2 == 1;
    env.SetDsTrusts(i, {{"10GE1/0/1", "ds1"}, {"10GE1/0/2", differs ? "old" : "ds2"}});
    plan.ops.push_back(differs ? std::vector<std::string>{"get-config", "edit-config", "get-config",
                                                          "close-session"}
                               : std::vector<std::string>{"get-config", "close-session"});
  }
  env.AnswerData(kPathGetInterfaceDs,
                 {{"kg_group", testing::kTestKgGroup}, {"switches", switches}});
  return plan;
}

Plan SetUpCollector(TaskEnv& env, int n) {
  Plan plan;
  json infos = json::array();
  std::vector<switchsim::ArpEntry> arp;
  for (int i = 0; i < n; ++i) {
    const std::string ip = TaskEnv::Address(i);
    infos.push_back({{"kg_group", testing::kTestKgGroup},
                     {"switch_name", "sw-" + ip},
                     {"switch_type", i == 0 ? 1 : 2},
                     {"switch_IP", ip},
                     {"high_gb", 100},
                     {"uplink_ports", json::array()}});
    plan.report_order.push_back(ip);
    if (i == 0) {
      plan.ops.push_back({"get", "get", "close-session"});  // version, ARP table
      continue;
    }
    // The access switch's hosts, each behind the core's trunk in its ARP table.
    std::vector<MacAddressTable> macs;
    for (int k = 0; k < kHostsPerAccess; ++k) {
      arp.push_back({.ip_addr = "11.0." + std::to_string(i) + "." + std::to_string(k + 1),
                     .mac_addr = Mac(i, k),
                     .style_type = "dynamic",
                     .if_name = "Vlanif10",
                     .slot_id = "1",
                     .work_if_name = "Eth-Trunk1"});
      macs.push_back({"1", "10", Mac(i, k), "dynamic", "10GE1/0/" + std::to_string(k + 1), "300"});
    }
    if (!switchsim::WriteTable(env.sw(i).datastore(), switchsim::kMacPath, macs)) std::abort();
    plan.ops.push_back({"get", "close-session"});
  }
  if (!switchsim::WriteTable(env.sw(0).datastore(), switchsim::kArpPath, arp)) std::abort();
  env.AnswerData(kPathGetHighGb, infos);
  return plan;
}

// Every way the firing did not do what it should, "" when none.
std::string Check(TaskEnv& env, const std::string& task, int n, const Plan& plan) {
  for (int i = 0; i < n; ++i) {
    if (env.Sessions(i) != 1)
      return TaskEnv::Address(i) + ":sessions=" + std::to_string(env.Sessions(i));
    if (env.Ops(i) != plan.ops[i]) return TaskEnv::Address(i) + ":unexpected-operations";
  }
  if (task != "collector") return "";
  const auto posts = env.central().RequestsTo(kPathReportSwitchInterfaceInfo);
  if (posts.size() != 1) return "reports=" + std::to_string(posts.size());
  const json report = json::parse(posts[0].body, nullptr, false);
  if (!report.is_object() || !report["switches"].is_array()) return "report-unreadable";
  std::vector<std::string> order;
  for (const json& sw : report["switches"]) {
    order.push_back(sw.value("swip", ""));
    if (order.size() > 1 &&
        (!sw["interfaces"].is_array() || sw["interfaces"].size() != kHostsPerAccess))
      return order.back() + ":hosts-not-joined";
  }
  return order == plan.report_order ? "" : "report-order";
}

int Run(int argc, char** argv) {
  if (argc < 4 || argc > 5)
    return std::fputs("usage: fleet_cli queue|collector SWITCHES PARALLEL [DELAY_MS]\n", stderr), 2;
  const std::string task = argv[1];
  const int n = std::atoi(argv[2]), parallel = std::atoi(argv[3]);
  const int delay_ms = argc == 5 ? std::atoi(argv[4]) : 150;
  if ((task != "queue" && task != "collector") || n < 2 || n > 249 || parallel < 1)
    return std::fputs("fleet_cli: queue|collector, 2..249 switches, parallel >= 1\n", stderr), 2;

  // One listening socket per switch, two descriptors per session on each side.
  rlimit fds{};
  if (getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur < fds.rlim_max) {
    fds.rlim_cur = fds.rlim_max;
    setrlimit(RLIMIT_NOFILE, &fds);
  }

  TaskEnv env(n);
  env.cfg().netconf_user_config.max_parallel_sessions = parallel;
  const Plan plan = task == "queue" ? SetUpQueue(env, n) : SetUpCollector(env, n);
  for (int i = 0; i < n; ++i)
    env.sw(i).AddFault(
        {.kind = switchsim::FaultKind::kDelay, .delay = std::chrono::milliseconds(delay_ms)});

  // A deadline well past any case's firing: the time is measured, not cut.
  // Its timer thread starts with the first deadline, and the central server's
  // pool fills after Start() returns: the count waits for both to settle.
  const Context deadline = env.Deadline(900s);
  int base_threads = Threads();
  for (int stable = 0, waited = 0; stable < 20 && waited < 500; ++waited) {
    std::this_thread::sleep_for(10ms);
    const int now = Threads();
    stable = now == base_threads ? stable + 1 : 0;
    base_threads = now;
  }
  const long base_kb = StatusKb("VmRSS");
  if (!qos::testing::ResetPeakRss())
    return std::fputs("fleet_cli: cannot reset VmHWM through /proc/self/clear_refs\n", stderr), 1;
  ThreadPeak threads;
  const auto t0 = std::chrono::steady_clock::now();
  const Result<void> ran =
      task == "queue" ? env.Fire("QosQueue", deadline) : env.Fire("QosCollector", deadline);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const int peak_threads = threads.Stop();
  const long peak_kb = StatusKb("VmHWM");

  // The simulator's session threads end as the agent's sessions close.
  int after_threads = Threads();
  for (int waited = 0; after_threads > base_threads && waited < 500; ++waited) {
    std::this_thread::sleep_for(10ms);
    after_threads = Threads();
  }
  std::string fault = !ran ? "error:" + ran.error().text() : Check(env, task, n, plan);
  if (fault.empty() && after_threads > base_threads)
    fault = "threads-left=" + std::to_string(after_threads - base_threads);
  std::replace(fault.begin(), fault.end(), ' ', '_');

  std::printf(
      "task=%s switches=%d parallel=%d delay_ms=%d firing_s=%.3f per_switch_s=%.4f base_threads=%d "
      "peak_threads=%d after_threads=%d base_rss_kb=%ld peak_rss_kb=%ld growth_kb=%ld ok=%s%s%s\n",
      task.c_str(), n, parallel, delay_ms, seconds, seconds / n, base_threads, peak_threads,
      after_threads, base_kb, peak_kb, peak_kb - base_kb, fault.empty() ? "yes" : "NO",
      fault.empty() ? "" : " fault=", fault.c_str());
  std::fflush(stdout);
  return fault.empty() ? 0 : 1;
}

}  // namespace
}  // namespace qos

int main(int argc, char** argv) { return qos::Run(argc, argv); }
