// Fault-injection soak: the real task manager with the real task bodies fires
// every task every 200 ms against simulated switches and a simulated central
// server that misbehave in turn, one kind of fault per phase. Afterwards the
// process must hold no more threads, files or NETCONF connections than before
// (sessions closed on every way out, abandoned bodies finished), its memory
// must be back down, and the schedulers must still fire.
//
// The simulators run as child processes, so /proc/self counts only the agent.
// QOS_SOAK_MIN_FIRINGS_PER_PHASE (default 40) sets the length of each phase;
// QOS_SOAK_KEEP_LOGS=DIR keeps a copy of the agent's logs.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/allocator.h"
#include "http/client.h"
#include "log/logger.h"
#include "soak/sim_processes.h"
#include "support/proc_status.h"
#include "support/temp_root.h"
#include "switch-sim/switch_sim.h"
#include "tasks/task_manager.h"

namespace qos::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kPassword = "soak-Netconf-pw-7Q";
constexpr const char* kRobotToken = "soak-robot-token-3X";
constexpr const char* kRobotSecret = "SECsoak-robot-secret-9Z";

// ---- What /proc says about this process ----

struct Census {
  int threads = 0;
  int files = 0;            // regular files (the log files)
  int netconf_sockets = 0;  // TCP connections to the switches' port
  int http_sockets = 0;     // TCP connections to the central server
  int other = 0;            // pipes, unix sockets, event fds, ...
  long rss_kb = 0;
  long peak_rss_kb = 0;
};

int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

long StatusKb(const std::string& key) { return static_cast<long>(ProcStatusKb(key)); }

// Socket inode -> remote TCP port, from /proc/net/tcp and tcp6.
std::map<std::string, int> RemotePorts() {
  std::map<std::string, int> out;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      const size_t colon = remote.rfind(':');
      if (colon != std::string::npos) out[inode] = std::stoi(remote.substr(colon + 1), nullptr, 16);
    }
  }
  return out;
}

Census Take(int switch_port, int central_port) {
  Census c;
  c.threads = CountEntries("/proc/self/task");
  const auto ports = RemotePorts();
  if (DIR* d = opendir("/proc/self/fd")) {
    const int self = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == self) continue;
      char target[512] = {0};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
      const std::string t = target;
      if (t.starts_with("socket:[")) {
        auto it = ports.find(t.substr(8, t.size() - 9));
        const int port = it == ports.end() ? -1 : it->second;
        if (port == switch_port)
          ++c.netconf_sockets;
        else if (port == central_port)
          ++c.http_sockets;
        else
          ++c.other;
      } else if (t.starts_with("/")) {
        ++c.files;
      } else {
        ++c.other;
      }
    }
    closedir(d);
  }
  c.rss_kb = StatusKb("VmRSS");
  c.peak_rss_kb = StatusKb("VmHWM");
  return c;
}

std::string Describe(const Census& c) {
  char buf[256];
  std::snprintf(
      buf, sizeof buf,
      "threads %d, fds: %d files, %d NETCONF sockets, %d HTTP sockets, %d other; RSS %ld MiB",
      c.threads, c.files, c.netconf_sockets, c.http_sockets, c.other, c.rss_kb / 1024);
  return buf;
}

constexpr int64_t kSoakMaxAnswerBytes = 16 << 20;  // above the 15 MB answer of its phase

// From here on VmHWM counts the peak since now.

// ---- Firings, counted around the real bodies ----

// Live for the process: abandoned bodies may still count after the test.
constexpr int kMaxPhases = 32;
struct Tally {
  std::atomic<int> started{0};
  std::atomic<int> past_deadline{0};  // the body returned after its deadline
  std::atomic<int> stopped{0};        // the body returned after the agent's stop
};
std::atomic<int>* const kFirings = new std::atomic<int>(0);
std::atomic<int>* const kPhase = new std::atomic<int>(0);
Tally* const kTally = new Tally[kMaxPhases];
std::mutex* const kStampsMu = new std::mutex;
std::map<std::string, std::vector<SteadyClock::time_point>>* const kStamps =
    new std::map<std::string, std::vector<SteadyClock::time_point>>;

// Counts the firing in the phase it starts in, runs the real body, and
// records how the body's context had ended by the time it returned.
template <class Body>
Result<void> Counted(const char* task, const Context& c, Body body) {
  const int phase = kPhase->load();
  kFirings->fetch_add(1);
  kTally[phase].started.fetch_add(1);
  {
    std::lock_guard lk(*kStampsMu);
    (*kStamps)[task].push_back(SteadyClock::now());
  }
  Result<void> ran = body();
  if (c.deadline_exceeded())
    kTally[phase].past_deadline.fetch_add(1);
  else if (c.done())
    kTally[phase].stopped.fetch_add(1);
  return ran;
}

FiringBody CountedBodies() {
  return [](const TaskKind& kind, const Firing& f) {
    return Counted(kind.name, f.deadline, [&] { return kind.run(f); });
  };
}

// ---- The simulated world ----

// Each misbehaving switch has an address of its own; a phase points every
// task at one address through the central server's answers.
constexpr const char* kHealthy = "127.0.0.1";
const char* const kSwitchesYaml = R"(switches:
  - address: 127.0.0.1
    password: soak-Netconf-pw-7Q
    rateLimits: [{ifName: 100GE1/0/1, cir: 1000}, {ifName: 100GE1/0/2, cir: 1000}]
    dsTrusts: [{ifName: 100GE1/0/1, dsName: old}]
    globalPolicies: [{policyName: PBR_100GE1/0/2, direction: inbound}]
    arp: [{ipAddr: 8.8.4.10, macAddr: 00e0-fc00-0a01, styleType: dynamic, ifName: Vlanif10, slotId: "1",
           work-if-name: 10GE1/0/5, vrfName: _public_}]
    mac: [{slotId: "1", vlanId: "10", macAddress: 00e0-fc00-0a01, macType: dynamic, outIfName: 10GE1/0/7,
           learnedPeriod: "0"}]
    aclRules4: [{aclSourceIp: 9.9.9.1}]
  - {address: 127.0.0.2, password: soak-Netconf-pw-7Q, faults: [{kind: hang}]}
  - {address: 127.0.0.3, password: soak-Netconf-pw-7Q, faults: [{kind: drop}]}
  - {address: 127.0.0.4, password: soak-Netconf-pw-7Q, faults: [{kind: malformed}]}
  - address: 127.0.0.5
    password: soak-Netconf-pw-7Q
    faults: [{kind: rpc-error, severity: error, type: application, tag: operation-failed, message: soak}]
  - {address: 127.0.0.6, password: soak-Netconf-pw-7Q, faults: [{kind: reject-password}]}
  - {address: 127.0.0.7, password: soak-Netconf-pw-7Q}
  - {address: 127.0.0.8, password: soak-Netconf-pw-7Q, faults: [{kind: no-session-id, operations: [hello]}]}
  - {address: 127.0.0.9, password: soak-Netconf-pw-7Q, faults: [{kind: hang, operations: [hello]}]}
  - {address: 127.0.0.10, password: soak-Netconf-pw-7Q, faults: [{kind: endless-hello}]}
  - {address: 127.0.0.11, password: soak-Netconf-pw-7Q, faults: [{kind: endless-chunks}]}
  - {address: 127.0.0.12, password: soak-Netconf-pw-7Q, faults: [{kind: huge-chunk}]}
  - {address: 127.0.0.13, password: soak-Netconf-pw-7Q, faults: [{kind: deep-nesting}]}
  - {address: 127.0.0.14, password: soak-Netconf-pw-7Q, faults: [{kind: no-end-mark}]}
)";
constexpr const char* kChangedKey = "127.0.0.7";  // its known_hosts line is replaced

json Envelope(json data) {
  return {{"envelope", {{"code", 0}, {"message", "success"}, {"data", data}}}};
}

// The five endpoints answering so that every task works on switch `ip`.
json AnswersFor(const std::string& ip) {
  return {
      {"/velmark/get_high_gb",
       Envelope(json::array({{{"kg_group", "kg-soak"},
                              {"switch_name", "core-1"},
                              {"switch_type", 1},
                              {"switch_IP", ip},
                              {"high_gb", 10},
                              {"uplink_ports", {"100GE1/0/1", "100GE1/0/2"}}}}))},
      {"/velmark/get_interface_ds",
       Envelope({{"kg_group", "kg-soak"},
                 {"switches",
                  json::array({{{"swip", ip},
                                {"switch_name", "core-1"},
                                {"switch_type", "core"},
                                {"interfaces",
                                 json::array({{{"name", "100GE1/0/1"}, {"ds", "default"}}})}}})}})},
      {"/velmark/get_business_burst_ip", Envelope({{"kg_group", "kg-soak"},
                                                   {"switch_IP", ip},
                                                   {"switch_type", 1},
                                                   {"ip", {"10.0.0.1", "10.0.0.2"}},
                                                   {"ipv6", {"2001:db8::1"}}})},
      {"/velmark/get_uplink_port_burst_status",
       Envelope(
           {{"kg_group", "kg-soak"},
            {"switch_IP", ip},
            {"ports",
             json::array({{{"uplink_port", "100GE1/0/1"}, {"status", "2"}, {"bandwidth", 40}},
                          {{"uplink_port", "100GE1/0/2"}, {"status", "1"}, {"bandwidth", 40}}})}})},
      {"/velmark/report/switch_interface_info", Envelope(nullptr)},
  };
}

json Garbage() {
  json a = AnswersFor(kHealthy);
  a["/velmark/get_high_gb"] = {{"status", 502}, {"body", "<html>bad gateway</html>"}};
  a["/velmark/get_interface_ds"] = {{"body", std::string("\x1f\x8b\x00\xff junk \xc3\x28", 13)},
                                    {"contentType", "application/json"}};
  a["/velmark/get_business_burst_ip"] = Envelope({{"switch_IP", 7}, {"ip", "10.0.0.1"}});
  a["/velmark/get_uplink_port_burst_status"] = {{"envelope", {{"code", 17}, {"message", "busy"}}}};
  a["/velmark/report/switch_interface_info"] = {{"body", ""}, {"status", 200}};
  return a;
}

json Stalled() {
  // One endpoint only: each stalled answer holds one of the simulator's
  // worker threads until it stops.
  json a = AnswersFor(kHealthy);
  a["/velmark/get_interface_ds"]["stall"] = true;
  return a;
}

json Huge() {
  json a = AnswersFor(kHealthy);
  a["/velmark/get_high_gb"] = {{"body", "{\"code\":0,\"message\":\"success\",\"data\":\"" +
                                            std::string(15 << 20, 'a') + "\"}"},
                               {"contentType", "application/json"}};
  return a;
}

// A valid envelope whose data is nested far deeper than any real answer.
json DeepJson() {
  json a = AnswersFor(kHealthy);
  constexpr size_t kDepth = 100000;
  a["/velmark/get_high_gb"] = {
      {"body", "{\"code\":0,\"message\":\"success\",\"data\":" + std::string(kDepth, '[') +
                   std::string(kDepth, ']') + "}"},
      {"contentType", "application/json"}};
  a["/velmark/get_interface_ds"] = a["/velmark/get_high_gb"];
  return a;
}

// About 1 MB on the wire that inflates to 1 GiB of valid JSON (an envelope
// followed by spaces). One endpoint only: inflating up to the answer bound
// costs a few hundred ms of CPU, and five firings a second of that on every
// endpoint would measure the machine's overload rather than the bound.
json GzipBomb() {
  json a = AnswersFor(kHealthy);
  a["/velmark/get_interface_ds"]["gzip"] = true;
  a["/velmark/get_interface_ds"]["padTo"] = uint64_t{1} << 30;
  return a;
}

// Every endpoint redirects to the same path on another host that answers as
// the real server would.
std::string* const kOtherOrigin = new std::string;
json CrossOrigin() {
  json a = AnswersFor(kHealthy);
  for (auto& [path, answer] : a.items())
    answer = {{"redirect", *kOtherOrigin + path}, {"status", 307}};
  return a;
}

struct Phase {
  const char* fault;
  json (*answers)();     // built when the phase starts: one of them is 15 MB
  bool bounded = false;  // a hostile peer: its peak memory is bounded below
};

template <const char* kIp>
json For() {
  return AnswersFor(kIp);
}
constexpr char kHangs[] = "127.0.0.2", kDrops[] = "127.0.0.3", kMalformed[] = "127.0.0.4",
               kRpcError[] = "127.0.0.5", kRefuses[] = "127.0.0.6", kRekeyed[] = "127.0.0.7",
               kNoSessionId[] = "127.0.0.8", kHelloHangs[] = "127.0.0.9",
               kEndlessHello[] = "127.0.0.10", kEndlessChunks[] = "127.0.0.11",
               kHugeChunk[] = "127.0.0.12", kDeepXml[] = "127.0.0.13", kNoEndMark[] = "127.0.0.14",
               kDead[] = "127.0.0.250", kGood[] = "127.0.0.1";

std::vector<Phase> Phases() {
  return {
      {"none", For<kGood>},
      {"switch hangs on every rpc", For<kHangs>},
      {"switch hangs before its hello", For<kHelloHangs>},
      {"connection dropped mid-reply", For<kDrops>},
      {"malformed XML", For<kMalformed>},
      {"rpc-error", For<kRpcError>},
      {"password refused", For<kRefuses>},
      {"host key changed", For<kRekeyed>},
      {"hello without session-id", For<kNoSessionId>},
      {"switch unreachable", For<kDead>},
      {"hello that never ends", For<kEndlessHello>, true},
      {"reply of endless chunks", For<kEndlessChunks>, true},
      {"reply announcing a 4 GiB chunk", For<kHugeChunk>, true},
      {"reply nested a million levels deep", For<kDeepXml>, true},
      {"reply without its end mark", For<kNoEndMark>, true},
      {"HTTP garbage", Garbage},
      {"JSON nested 100,000 deep", DeepJson, true},
      {"gzip bomb (1 GiB inflated)", GzipBomb, true},
      {"redirect to another origin", CrossOrigin, true},
      // After the bounded phases: bodies past their deadline still hold their
      // 15 MB answers while the next phase begins, and would count in its peak.
      {"HTTP 15 MB body", Huge},
      // Last but one: every stalled answer holds one of the simulator's 32
      // workers for good.
      {"HTTP body stalls", Stalled},
      {"none", For<kGood>},
  };
}

Config* SoakConfig(int switch_port, const std::string& known_hosts, const std::string& central) {
  auto* cfg = new Config;
  cfg->netconf_user_config = {.kg_group = "kg-soak",
                              .port = switch_port,
                              .user_name = "netconf",
                              .password = kPassword,
                              .known_hosts_file = known_hosts,
                              .rpc_timeout = 1,
                              // Endless replies reach this bound within the second an rpc may take.
                              .max_message_bytes = 16 << 20};
  for (const char* task :
       {"QosLimit", "QosQueue", "QosCollector", "QosAclIpGroup", "QosGlobalPolicy"})
    cfg->cron_task.push_back({.enable = true,
                              .task_name = task,
                              .cron_expression = "@every 200ms",
                              .task_delay = 1,
                              .task_timeout = 1});
  // Every alert goes to the robot as it comes, as this soak has always
  // measured it; pacing, which merges a flood into summaries and keeps a
  // thread while one waits, has tests of its own.
  cfg->ding_talk = {.ding_talk_access_token = kRobotToken,
                    .ding_talk_sign = kRobotSecret,
                    .webhook_url = central + "/robot/send",
                    .max_per_minute = 1000000};
  cfg->switch_qos_server.url = central;
  return cfg;
}

int MinFiringsPerPhase() {
  const char* v = std::getenv("QOS_SOAK_MIN_FIRINGS_PER_PHASE");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 40;
}

// "main" and every kind's log family.
std::vector<std::string> LogFamilies() {
  std::vector<std::string> names = {"main"};
  for (const TaskKind& kind : TaskKinds()) names.push_back(kind.log_name);
  return names;
}

size_t CountIn(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST(Soak, FaultsCostFailedFiringsNeverResources) {
  AgentRoot root;
  TempDir sims;
  std::filesystem::create_directories(root.Logs());
  ScopedChdir cd(root.Bin());
  InstallStd(new Logger(Level::kInfo, root.Logs(), "main"));
  ReturnFreedMemoryToTheSystem();  // as the agent does at start-up
  SetHttpTimeoutForTesting(3s);
  // Refusing a bomb means inflating up to the bound (10-20 ms of CPU a MiB
  // here), and firings every 200 ms overlap: a smaller bound than the default
  // keeps the refusals in flight from saturating two cores, and their memory
  // well inside the peak checked below.
  ConfigureHttpClient({.max_answer_bytes = kSoakMaxAnswerBytes});

  SwitchSimProcess switches(sims.path(), kSwitchesYaml);
  ASSERT_GT(switches.port(), 0);
  // The switch at kChangedKey now shows a key other than the one on file.
  {
    std::string hosts = ReadFile(switches.known_hosts()), kept;
    std::istringstream in(hosts);
    for (std::string line; std::getline(in, line);)
      if (!line.starts_with(std::string("[") + kChangedKey + "]")) kept += line + "\n";
    auto foreign = switchsim::SwitchSim::ForeignKnownHostsLine(kChangedKey, switches.port());
    ASSERT_TRUE(foreign) << foreign.error().text();
    WriteFile(switches.known_hosts(), kept + *foreign + "\n");
  }
  CentralSimProcess central(sims.path(), {{"accessToken", kRobotToken}, {"secret", kRobotSecret}},
                            AnswersFor(kHealthy));
  ASSERT_FALSE(central.base_url().empty());
  // Where the redirect phase points: it must never hear from the agent.
  CentralSimProcess other(sims.path(), {{"accessToken", kRobotToken}, {"secret", kRobotSecret}},
                          AnswersFor(kHealthy), "127.0.0.2");
  ASSERT_FALSE(other.base_url().empty());
  *kOtherOrigin = other.base_url();
  const int central_port = std::stoi(central.base_url().substr(central.base_url().rfind(':') + 1));
  static const Config* cfg = nullptr;  // static: detached bodies read it
  cfg = SoakConfig(switches.port(), switches.known_hosts(), central.base_url());
  auto census = [&] { return Take(switches.port(), central_port); };
  // Abandoned bodies end within a few rpc time-outs. Settled: no NETCONF
  // connection open and the thread count down to `threads` (or, with no
  // target, steady for a second).
  auto settle = [&](int threads) {
    int steady = 0, last = -1;
    WaitUntil(
        [&] {
          Census c = census();
          if (c.netconf_sockets != 0) return false;
          if (threads > 0) return c.threads <= threads;
          steady = c.threads == last ? steady + 1 : 0;
          last = c.threads;
          return steady >= 50;
        },
        60s);
    return census();
  };

  // A short healthy run first, so that what lives for the process (loggers
  // and their files, the HTTP client, the deadline timer) exists before the
  // baseline is taken.
  static TaskManager* warm = nullptr;  // static: kept reachable for the leak checker
  warm = new TaskManager(Context::Background(), *cfg, CountedBodies());
  ASSERT_TRUE(warm->StartTasks());
  WaitUntil([] { return kFirings->load() >= 25; });
  warm->Stop();
  const Census before = settle(0);
  const int warm_firings = kFirings->exchange(0);
  ASSERT_GT(warm_firings, 0);

  static TaskManager* manager = nullptr;
  manager = new TaskManager(Context::Background(), *cfg, CountedBodies());
  ASSERT_TRUE(manager->StartTasks());
  const int min_firings = MinFiringsPerPhase();
  std::vector<std::pair<std::string, size_t>> error_lines;  // per phase, as logged while it ran
  size_t errors_so_far = 0;
  auto count_error_lines = [&] {
    size_t n = 0;
    for (const std::string& log : LogFamilies()) n += CountIn(root.Log(log), "[ERROR]");
    return n;
  };
  long peak_threads = 0;
  std::vector<long> phase_peak_kb;  // VmHWM while each phase ran
  const std::vector<Phase> phases = Phases();
  ASSERT_LE(phases.size() + 1, size_t{kMaxPhases});
  for (size_t i = 0; i < phases.size(); ++i) {
    const Phase& phase = phases[i];
    central.Answer(phase.answers());
    ResetPeakRss();
    kPhase->store(static_cast<int>(i) + 1);  // 0 is the warm-up
    const bool last = i + 1 == phases.size();
    if (last) {
      std::lock_guard lk(*kStampsMu);
      kStamps->clear();
    }
    const auto begun = SteadyClock::now();
    WaitUntil(
        [&] {
          peak_threads = std::max<long>(peak_threads, CountEntries("/proc/self/task"));
          return kTally[i + 1].started.load() >= min_firings &&
                 SteadyClock::now() - begun >= 1500ms;
        },
        120s);
    phase_peak_kb.push_back(StatusKb("VmHWM"));
    const size_t errors = count_error_lines();
    error_lines.push_back({phase.fault, errors - errors_so_far});
    errors_so_far = errors;
  }
  // The last phase is healthy again: every schedule must still fire at its
  // pace. (A generous bound: this only catches a wedged scheduler.)
  std::map<std::string, double> worst_gap_ms;
  {
    std::lock_guard lk(*kStampsMu);
    for (auto& [task, stamps] : *kStamps) {
      double worst = 0;
      for (size_t k = 1; k < stamps.size(); ++k)
        worst = std::max(
            worst, std::chrono::duration<double, std::milli>(stamps[k] - stamps[k - 1]).count());
      worst_gap_ms[task] = worst;
    }
  }
  manager->Stop();
  const int firings = kFirings->load();
  const Census after = settle(before.threads);
  malloc_trim(0);  // what the allocator still keeps, for comparison
  const long trimmed_rss_kb = census().rss_kb;

  std::ostringstream report;
  report << "soak: " << firings << " firings (" << warm_firings << " more in the warm-up)\n";
  for (size_t i = 0; i < error_lines.size(); ++i) {
    const Tally& t = kTally[i + 1];
    report << "  " << error_lines[i].first << ": " << t.started << " firings, " << t.past_deadline
           << " ran past their deadline, " << t.stopped << " ended by the stop; "
           << error_lines[i].second << " ERROR lines; peak RSS "
           << (phase_peak_kb[i] - before.rss_kb) / 1024 << " MiB above the baseline\n";
  }
  report << "  alerts received by the robot: " << central.Printed("alert accepted") << " accepted, "
         << central.Printed("alert refused") << " refused\n";
  report << "  before: " << Describe(before) << "\n  after:  " << Describe(after) << "\n";
  report << "  RSS after, had the allocator returned all its free memory: " << trimmed_rss_kb / 1024
         << " MiB\n";
  const struct mallinfo2 heap = mallinfo2();
  report << "  heap after: " << heap.uordblks / (1 << 20) << " MiB in use, "
         << heap.fordblks / (1 << 20) << " MiB free in " << heap.arena / (1 << 20)
         << " MiB of arenas, " << heap.hblkhd / (1 << 20) << " MiB mapped\n";
  report << "  peak: " << peak_threads << " threads, RSS " << after.peak_rss_kb / 1024 << " MiB\n";
  for (const auto& [task, gap] : worst_gap_ms)
    report << "  last phase, " << task << ": longest gap between firings " << gap << " ms\n";
  std::printf("%s", report.str().c_str());
  WriteFile(std::string(QOS_BINARY_DIR) + "/soak-report.txt", report.str());  // CI prints it
  if (const char* keep = std::getenv("QOS_SOAK_KEEP_LOGS"))
    std::filesystem::copy(root.Logs(), keep, std::filesystem::copy_options::recursive);

  EXPECT_GE(firings, 500);
  for (size_t i = 0; i < error_lines.size(); ++i)
    EXPECT_GE(kTally[i + 1].started, min_firings) << error_lines[i].first;
  EXPECT_LE(after.threads, before.threads) << "threads left behind";
  EXPECT_EQ(after.netconf_sockets, 0) << "NETCONF sessions left open";
  EXPECT_LE(after.files, before.files) << "files left open";
  // The HTTP client keeps a few idle handles for reuse, each with its open
  // connections and a wake-up socket pair; a burst of stalled requests must
  // not leave more behind.
  EXPECT_LE(after.http_sockets + after.other, before.http_sockets + before.other + 24)
      << report.str();
  // The 15 MB answers are gone again and their memory is back with the system
  // (AddressSanitizer holds freed memory in quarantine).
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kRssSlackKb = 1536 * 1024;
#else
  constexpr long kRssSlackKb = 32 * 1024;
#endif
  EXPECT_LE(after.rss_kb, before.rss_kb + kRssSlackKb) << report.str();
  // A hostile answer is refused near the answer bound, not at its own size:
  // the peak of those phases stays far below what they would have taken.
#if !defined(__SANITIZE_ADDRESS__)
  for (size_t i = 0; i < phases.size(); ++i) {
    if (phases[i].bounded) {
      EXPECT_LE(phase_peak_kb[i] - before.rss_kb, 256 * 1024) << phases[i].fault;
    }
  }
#endif
  EXPECT_EQ(other.Printed("request "), 0u) << "the agent followed a redirect to another origin";
  // After all that, the healthy last phase works again: (almost) every
  // firing ends within its deadline.
  const Tally& recovered = kTally[phases.size()];
  EXPECT_LE(recovered.past_deadline * 10, recovered.started) << report.str();
  EXPECT_EQ(worst_gap_ms.size(), 5u);
  for (const auto& [task, gap] : worst_gap_ms) EXPECT_LT(gap, 3000) << task;

  // A run full of failures wrote the credentials nowhere.
  for (const std::string& secret :
       {std::string(kPassword), std::string(kRobotToken), std::string(kRobotSecret)}) {
    for (const std::string& log : LogFamilies())
      EXPECT_EQ(root.Log(log).find(secret), std::string::npos) << secret << " in " << log;
  }
}

}  // namespace
}  // namespace qos::testing
