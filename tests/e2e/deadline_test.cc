// The built agent against switches slower than the firings' deadlines: a
// firing past its deadline writes nothing more, overlapping and piled-up
// firings hold no more sessions, threads or descriptors than their deadlines
// allow, and check ends at taskTimeout whatever the switch does.
#include <arpa/inet.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/records.h"
#include "support/subprocess.h"
#include "support/task_env.h"
#include "support/temp_root.h"
#include "switch-sim/faults.h"

namespace qos::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::IsEmpty;

const std::string kAgent = std::string(QOS_BINARY_DIR) + "/qos-agent";
constexpr const char* kAbandoned = "NETCONF call abandoned: the firing's deadline passed";

// What a process holds, read from /proc.
struct Held {
  int threads = 0;
  int fds = 0;
  int sessions = 0;  // TCP connections to the switches' port, open or opening
  bool operator<=(const Held& o) const {
    return threads <= o.threads && fds <= o.fds && sessions <= o.sessions;
  }
};

std::ostream& operator<<(std::ostream& out, const Held& h) {
  return out << h.sessions << " sessions, " << h.threads << " threads, " << h.fds << " fds";
}

int Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

int Fds(pid_t pid) {
  int n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n - 2;  // . and ..
}

// Client ends of TCP connections to `port` that are established or still
// connecting. Only the agent dials the switches' port, and the test's own
// server ends have it as their local port.
int SessionsTo(int port) {
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const int rport = std::stoi(remote.substr(remote.rfind(':') + 1), nullptr, 16);
      if (rport == port && (state == "01" || state == "02")) ++n;  // ESTABLISHED, SYN_SENT
    }
  }
  return n;
}

Held HeldBy(pid_t pid, int port) { return {Threads(pid), Fds(pid), SessionsTo(port)}; }

Held Max(const std::vector<Held>& samples) {
  Held m;
  for (const Held& h : samples)
    m = {std::max(m.threads, h.threads), std::max(m.fds, h.fds), std::max(m.sessions, h.sessions)};
  return m;
}

// Samples the agent every 250 ms for `d`.
std::vector<Held> Sample(const Subprocess& agent, int port, std::chrono::seconds d) {
  std::vector<Held> out;
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    out.push_back(HeldBy(agent.pid(), port));
    std::this_thread::sleep_for(250ms);
  }
  return out;
}

// A switch that takes the TCP connection and never says a word: a listening
// socket nobody accepts on (the kernel completes the handshakes).
class SilentListener {
 public:
  SilentListener(const std::string& address, int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    listening_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                 listen(fd_, 1024) == 0;
  }
  ~SilentListener() {
    if (fd_ >= 0) close(fd_);
  }
  bool Listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

std::vector<std::string> OpsNamed(TaskEnv& env, int i, const std::string& name) {
  auto ops = env.Ops(i);
  ops.erase(std::remove_if(ops.begin(), ops.end(), [&](const auto& o) { return o != name; }),
            ops.end());
  return ops;
}

// The ERROR lines of a log, as "ERROR message".
std::vector<std::string> Errors(const std::string& log_text) {
  std::vector<std::string> out;
  for (auto& m : LogMessages(log_text))
    if (m.starts_with("ERROR ")) out.push_back(m);
  return out;
}

void StopAgent(Subprocess& agent) {
  ASSERT_TRUE(agent.Catches({SIGTERM}));
  agent.Signal(SIGTERM);
  EXPECT_EQ(DescribeStatus(agent.Wait(30s)), "exit 0") << agent.Stderr();
}

// QosQueue fires every second with a 2 s deadline; the switch answers every
// rpc after 4 s. A firing's first read is answered after its deadline, so any
// edit-config at all would be one sent past its firing's deadline.
TEST(Deadline, OverlappingFiringsWriteNothingAfterTheirDeadlines) {
  TaskEnv env(1);
  env.AnswerData(kPathGetInterfaceDs,
                 {{"kg_group", kTestKgGroup},
                  {"switches",
                   {{{"swip", TaskEnv::Address(0)},
                     {"interfaces", {{{"name", "100GE1/0/1"}, {"ds", "ds-gold"}}}}}}}});
  env.sw(0).AddFault({.kind = switchsim::FaultKind::kDelay, .delay = 4s});

  AgentRoot root;
  root.WriteConfig(env.AgentConfig(
      "  - {enable: true, task: QosQueue, cronExpression: '* * * * * *', taskTimeout: 2}\n"));
  Subprocess agent(kAgent, {}, root.Bin());
  ASSERT_TRUE(WaitUntil([&] { return !env.Ops(0).empty(); }, 30s)) << root.MainLog();
  const std::vector<Held> samples = Sample(agent, env.fleet().port(), 12s);
  StopAgent(agent);

  const auto edits = OpsNamed(env, 0, "edit-config");
  const size_t reads = OpsNamed(env, 0, "get-config").size();
  const Held peak = Max(samples);
  std::cout << "overlap: " << reads << " reads, " << edits.size()
            << " edit-configs after their deadlines, " << env.Alerts().size() << " alerts; peak "
            << peak << "\n";
  EXPECT_GE(reads, 5u);
  EXPECT_EQ(edits.size(), 0u);
  // Each firing holds its one session until its deadline: two at a time, a
  // third or fourth while the oldest end as the next begin.
  EXPECT_LE(peak.sessions, 4) << peak;
  // The wrapper's time-out alert and line, as for any late firing, and
  // nothing else: the abandoned reads are told nowhere.
  ASSERT_FALSE(env.Alerts().empty());
  EXPECT_THAT(
      env.Alerts(),
      Each(std::string("Qos任务中心|kg-test|QosQueue 任务超时||任务执行超过 2 秒，已被强制停止")));
  const auto errors = Errors(root.MainLog());
  EXPECT_FALSE(errors.empty());
  EXPECT_THAT(errors,
              Each(std::string("ERROR executeQosQueue execute timeout (over 2), force stop")));
  EXPECT_THAT(Errors(root.Log("queueTask")), IsEmpty());
}

// Every task every second with 1 s deadlines (QosLimit 2 s, its delay
// included), each against a switch that is silent at another stage: the
// TCP connection is taken and nothing follows, the SSH is up and the hello
// never comes, the hello is done and no rpc is answered. What the agent holds
// stays bounded by what a second of firings needs.
TEST(Deadline, FiringStormAgainstSilentSwitchesHoldsSessionsThreadsAndFdsFlat) {
  TaskEnv env(2);
  const std::string no_hello = TaskEnv::Address(0), no_reply = TaskEnv::Address(1);
  const std::string no_banner = "127.0.0.9";
  SilentListener silent(no_banner, env.fleet().port());
  ASSERT_TRUE(silent.Listening());
  env.sw(0).AddFault({.kind = switchsim::FaultKind::kHang, .operations = {"hello"}});
  env.sw(1).AddFault({.kind = switchsim::FaultKind::kHang});

  env.AnswerData(kPathGetHighGb, json::array({{{"switch_name", "core-1"},
                                               {"switch_type", 1},
                                               {"switch_IP", no_reply},
                                               {"high_gb", 20},
                                               {"uplink_ports", {"100GE1/0/1"}}}}));
  env.AnswerData(
      kPathGetInterfaceDs,
      {{"kg_group", kTestKgGroup},
       {"switches",
        {{{"swip", no_banner}, {"interfaces", {{{"name", "100GE1/0/1"}, {"ds", "ds-gold"}}}}}}}});
  env.AnswerData(kPathGetBusinessBurstIp, {{"kg_group", kTestKgGroup},
                                           {"switch_IP", no_hello},
                                           {"ip", {"203.0.113.10"}},
                                           {"ipv6", json::array()}});
  env.AnswerData(
      kPathGetUplinkPortBurstStatus,
      {{"kg_group", kTestKgGroup},
       {"switch_IP", no_banner},
       {"ports", {{{"uplink_port", "100GE1/0/1"}, {"status", "2"}, {"bandwidth", 25}}}}});

  AgentRoot root;
  root.WriteConfig(env.AgentConfig(
      "  - {enable: true, task: QosLimit, cronExpression: '* * * * * *', taskTimeout: 1, taskDelay: 1}\n"
      "  - {enable: true, task: QosQueue, cronExpression: '* * * * * *', taskTimeout: 1}\n"
      "  - {enable: true, task: QosCollector, cronExpression: '* * * * * *', taskTimeout: 1}\n"
      "  - {enable: true, task: QosAclIpGroup, cronExpression: '* * * * * *', taskTimeout: 1}\n"
      "  - {enable: true, task: QosGlobalPolicy, cronExpression: '* * * * * *', taskTimeout: 1}\n"));
  Subprocess agent(kAgent, {}, root.Bin());
  ASSERT_TRUE(WaitUntil([&] { return !env.Ops(1).empty() && !env.Alerts().empty(); }, 30s))
      << root.MainLog();
  const std::vector<Held> first = Sample(agent, env.fleet().port(), 10s);
  const std::vector<Held> later = Sample(agent, env.fleet().port(), 15s);
  StopAgent(agent);

  const Held early = Max(first), late = Max(later);
  std::cout << "storm: peak in the first 10 s " << early << "; in the next 15 s " << late << "\n";
  // Five tasks, each with at most two firings alive (three for QosLimit),
  // each firing with one session, its thread, its body's thread and the
  // session's reader, with room for firings that start late under load.
  // Sessions are counted by the simulator, which holds each one until it has
  // seen the close: under a sanitizer on a busy machine that lags the agent's
  // own figures by a few seconds of firings (21 seen). Without the deadline
  // they passed 100 within 25 s and kept growing.
  const Held kBound{.threads = 80, .fds = 80, .sessions = 30};
  EXPECT_TRUE(early <= kBound) << early;
  EXPECT_TRUE(late <= kBound) << late;
  // The abandoned dials, hellos and calls are told nowhere.
  for (const char* log :
       {"main", "limitTask", "queueTask", "collectorTask", "setQosBurstIp", "setGlobalPolicy"})
    EXPECT_EQ(root.Log(log).find("NETCONF call abandoned"), std::string::npos) << log;
  for (const auto& a : env.Alerts()) EXPECT_EQ(a.find("NETCONF call abandoned"), std::string::npos);
  // Nothing was ever written.
  EXPECT_TRUE(OpsNamed(env, 1, "edit-config").empty());
}

// check runs each task under its taskTimeout: a switch silent at any stage
// ends the step at the deadline with the abandoned call's error, not at the
// dial time-out or rpcTimeout (120 s here).
TEST(Deadline, CheckEndsAtTaskTimeoutWhateverStageTheSwitchIsSilentAt) {
  struct Case {
    const char* name;
    std::optional<switchsim::FaultKind> hang;  // none: no SSH banner either
    std::vector<std::string> operations;
    std::string error;  // the switch's error, as check reports it
  };
  const Case cases[] = {
      {"no banner", std::nullopt, {}, "拨号/握手失败: " + std::string(kAbandoned)},
      {"no hello", switchsim::FaultKind::kHang, {"hello"}, "连接失败: " + std::string(kAbandoned)},
      {"no reply", switchsim::FaultKind::kHang, {"get-config"}, kAbandoned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskEnv env(1);
    const std::string swip = c.hang ? TaskEnv::Address(0) : "127.0.0.9";
    std::optional<SilentListener> silent;
    if (c.hang) {
      env.sw(0).AddFault({.kind = *c.hang, .operations = c.operations});
    } else {
      silent.emplace(swip, env.fleet().port());
      ASSERT_TRUE(silent->Listening());
    }
    env.AnswerData(
        kPathGetInterfaceDs,
        {{"kg_group", kTestKgGroup},
         {"switches",
          {{{"swip", swip}, {"interfaces", {{{"name", "100GE1/0/1"}, {"ds", "ds-gold"}}}}}}}});
    AgentRoot root;
    root.WriteConfig(env.AgentConfig(
        "  - {enable: true, task: QosQueue, cronExpression: '@hourly', taskTimeout: 3}\n"));
    const auto start = std::chrono::steady_clock::now();
    Subprocess check(kAgent, {"check", "--json"}, root.Bin());
    const int status = ExitCode(check.Wait(150s));
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "check, " << c.name << ": " << took << " s\n";
    EXPECT_EQ(status, 1) << check.Stderr();
    json doc = json::parse(check.Stdout(), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << check.Stdout();
    EXPECT_EQ(doc["tasks"][0]["errors"],
              json::parse(R"([{"switch":")" + swip + R"(","error":")" + c.error +
                          R"("},{"switch":"","error":"QosQueue Task timed out after 3 s"}])"))
        << check.Stdout();
  }
}

}  // namespace
}  // namespace qos::testing
