// The built agent observed as production would: its /metrics scraped after
// known firings and checked by promtool, its systemd notify messages read
// from a socket the test binds, and, when neither is configured, no port,
// no thread and no message at all.
#include <arpa/inet.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "api/records.h"
#include "support/prom_text.h"
#include "support/subprocess.h"
#include "support/task_env.h"
#include "support/temp_root.h"

namespace qos::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

const std::string kAgent = std::string(QOS_BINARY_DIR) + "/qos-agent";
// In this build a file named wedge in the agent's root makes the next QosQueue firing hang a
// timing thread; the wedge test creates it once pings are flowing.
const std::string kWedgingAgent = std::string(QOS_BINARY_DIR) + "/qos-agent-wedged-scheduler";
const std::string kShortAlertWindowAgent =
    std::string(QOS_BINARY_DIR) + "/qos-agent-short-alert-window";
// Enough for the agent to start by itself, as the test with everything off shows. It ends in a
// newline so that further top-level sections can be appended.
const char* const kCredentials = "netconfUserConfig:\n  username: admin\n  password: secret\n";

// Sets environment variables for the children started in its life.
class ScopedEnv {
 public:
  // The environment belongs to the whole process and a child copies it when it starts, so declare
  // this before the Subprocess it is meant for.
  explicit ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> vars)
      : vars_(vars) {
    for (const auto& [k, v] : vars_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : vars_) ::unsetenv(k.c_str());
  }

 private:
  // A copy, because an initializer_list does not keep its elements alive past the constructor
  // call.
  std::vector<std::pair<std::string, std::string>> vars_;
};

// A unix datagram socket standing in for systemd's notify socket.
class NotifySocket {
 public:
  NotifySocket() {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path must fit sun_path, 108 bytes on Linux, or it is cut short. The struct starts
    // zeroed, so binding with its full size still gives a terminated path.
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", Path().c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      ADD_FAILURE() << "cannot bind the notify socket " << Path();
  }
  ~NotifySocket() { ::close(fd_); }
  std::string Path() const { return dir_.Sub("notify"); }

  // Messages received so far, in order.
  const std::vector<std::string>& Messages() {
    Drain(0ms);
    return messages_;
  }
  // Waits until pred holds for the messages received (bounded).
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::milliseconds limit = 20s) {
    // Tests pred on what is already held before it reads, then after each slice of up to 50 ms,
    // and once more at the end. So pred must cope with an empty list. A pred that is false
    // throughout turns this into reading the socket for the whole limit, which the wedge test uses
    // to see that nothing comes.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred(messages_) && std::chrono::steady_clock::now() < end) Drain(50ms);
    return pred(messages_);
  }
  size_t Count(const std::string& m) {
    Drain(0ms);
    return std::count(messages_.begin(), messages_.end(), m);
  }

 private:
  // Waits up to the given time for the first message, then takes whatever is queued without
  // waiting. Each recv yields one datagram, which is one message; datagram boundaries do the
  // splitting.
  void Drain(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    int timeout = static_cast<int>(wait.count());
    while (::poll(&p, 1, timeout) > 0) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      messages_.emplace_back(buf, static_cast<size_t>(n));
      timeout = 0;
    }
  }

  TempDir dir_;
  int fd_ = -1;
  std::vector<std::string> messages_;
};

bool Has(const std::vector<std::string>& v, const std::string& m) {
  return std::find(v.begin(), v.end(), m) != v.end();
}

// The port from "Serving metrics on http://127.0.0.1:PORT/metrics", or 0.
int MetricsPort(const AgentRoot& root) {
  // With port 0 configured the kernel picks the port, so the log is where the tests learn it. The
  // result stays 0 until the line appears, which lets callers poll.
  static const std::regex kLine("INFO Serving metrics on http://127\\.0\\.0\\.1:(\\d+)/metrics");
  for (const auto& m : LogMessages(root.MainLog()))
    if (std::smatch mt; std::regex_match(m, mt, kLine)) return std::stoi(mt[1]);
  return 0;
}

std::string Scrape(int port) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(10, 0);
  auto res = cli.Get("/metrics");
  // A failed scrape is an empty text, which holds no samples, so polling callers see it as not
  // there yet and try again.
  if (!res || res->status != 200) return "";
  return res->body;
}

// "ADDR:PORT" of the TCP sockets pid listens on (its own descriptors only).
std::vector<std::string> ListeningSockets(pid_t pid) {
  // The fd links give the socket inodes the process holds; the net tables cover its whole network
  // namespace and are filtered by those inodes. Cutting 8 characters in front and 1 behind turns
  // socket:[12345] into 12345.
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fd_dir.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      char target[256] = {0};
      // readlink writes no terminator; the zeroed buffer and the byte held back supply it.
      if (::readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
          std::string(target).starts_with("socket:["))
        inodes.insert(std::string(target).substr(8, std::string(target).size() - 9));
    }
    ::closedir(dir);
  }
  std::vector<std::string> out;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      // The two queue sizes form one field joined by a colon, and so do the timer's, which makes
      // the inode the tenth.
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state != "0A" || !inodes.contains(inode)) continue;  // 0A: LISTEN
      if (std::string(table) == "tcp") {
        in_addr a{.s_addr = static_cast<in_addr_t>(std::stoul(local.substr(0, 8), nullptr, 16))};
        out.push_back(std::string(inet_ntoa(a)) + ":" +
                      std::to_string(std::stoi(local.substr(9), nullptr, 16)));
      } else {
        // An IPv6 address takes 32 hex digits and a colon, so the port starts at 33.
        out.push_back("[v6]:" + std::to_string(std::stoi(local.substr(33), nullptr, 16)));
      }
    }
  }
  return out;
}

std::multiset<std::string> ThreadNames(pid_t pid) {
  // A multiset, since threads may share a name. A thread that ends between the listing and the
  // read has no name to give and is left out.
  std::multiset<std::string> out;
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* dir = ::opendir(task_dir.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(task_dir + "/" + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name)) out.insert(name);
    }
    ::closedir(dir);
  }
  return out;
}

// QosLimit raises the core's uplinks (an ok firing that writes), QosQueue
// meets a switch that refuses connections, QosAclIpGroup one that never
// answers its read (a time-out).
TEST(Observability, ScrapeAfterAnOkFiringAFailingSwitchAndATimeOut) {
  TaskEnv env(2);
  const std::string core = TaskEnv::Address(0), hung = TaskEnv::Address(1),
                    dead = TaskEnv::DeadAddress();
  env.AnswerData(kPathGetHighGb, json::array({{{"switch_name", "core-1"},
                                               {"switch_type", 1},
                                               {"switch_IP", core},
                                               {"high_gb", 20},
                                               {"uplink_ports", {"100GE1/0/1", "100GE1/0/2"}}}}));
  env.SetRateLimits(0, {{"100GE1/0/1", 5000000}, {"100GE1/0/2", 5000000}});
  env.AnswerData(
      kPathGetInterfaceDs,
      {{"kg_group", kTestKgGroup},
       {"switches",
        {{{"swip", dead}, {"interfaces", {{{"name", "10GE1/0/3"}, {"ds", "ds-gold"}}}}}}}});
  env.AnswerData(kPathGetBusinessBurstIp, {{"kg_group", kTestKgGroup},
                                           {"switch_IP", hung},
                                           {"ip", {"203.0.113.10"}},
                                           {"ipv6", json::array()}});
  // Just the reads hang; the session still opens, which the checks below rely on.
  switchsim::Fault hang;
  hang.kind = switchsim::FaultKind::kHang;
  hang.operations = {"get-config", "get"};
  env.sw(1).AddFault(hang);

  AgentRoot root;
  // The RPC timeout of 60 against a task timeout of 1 lets the task's own limit end the hung read.
  // The disabled QosCollector must leave no trace in the labels, and port 0 lets the kernel choose
  // a free port.
  root.WriteConfig(env.AgentConfig(
      "  - {enable: true, task: QosLimit, cronExpression: '*/2 * * * * *', taskDelay: 5, taskTimeout: 20}\n"
      "  - {enable: true, task: QosQueue, cronExpression: '*/2 * * * * *', taskTimeout: 20}\n"
      "  - {enable: true, task: QosAclIpGroup, cronExpression: '*/3 * * * * *', taskTimeout: 1}\n"
      "  - {enable: false, task: QosCollector, cronExpression: '* * * * * *'}\n",
      "  rpcTimeout: 60\n", "metrics:\n  listen: 127.0.0.1:0\n"));
  // Taken before the start, so that a success the agent records is later.
  const double started =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  Subprocess agent(kAgent, {}, root.Bin());
  ASSERT_TRUE(WaitUntil([&] { return MetricsPort(root) > 0 || !agent.Running(); }))
      << root.MainLog() << agent.Stderr();
  const int port = MetricsPort(root);
  ASSERT_GT(port, 0) << root.MainLog();
  EXPECT_THAT(ListeningSockets(agent.pid()), ElementsAre("127.0.0.1:" + std::to_string(port)));

  std::string text;
  std::vector<PromSample> s;
  // Keeps the scrape in text and s, so the checks on samples below read the one snapshot that met
  // the condition and their figures can be compared with each other.
  auto seen_all = [&] {
    text = Scrape(port);
    s = ParsePromText(text);
    return Sum(s, "qos_task_firings_total", {{"task", "QosLimit"}, {"result", "ok"}}) >= 1 &&
           Sum(s, "qos_task_firings_total", {{"task", "QosQueue"}}) >= 1 &&
           Sum(s, "qos_task_firings_total", {{"task", "QosAclIpGroup"}, {"result", "timeout"}}) >=
               1;
  };
  bool seen = false;
  for (auto end = std::chrono::steady_clock::now() + 60s;
       !(seen = seen_all()) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(seen) << text << root.MainLog();

  // No value means promtool is absent, which is printed and not failed; an empty string means it
  // had no complaint.
  auto verdict = PromtoolCheck(text);
  if (!verdict)
    std::printf(
        "promtool not installed (Debian package prometheus): exposition not checked by it\n");
  else
    EXPECT_EQ(*verdict, "") << text;

  // The ok firing: read, one write of both uplinks, and its success time.
  auto series = [&](const std::string& name, const std::map<std::string, std::string>& labels) {
    return Sum(s, name, labels);
  };
  // The agent's figure is held against the simulator's own record of edits. QosLimit is due every
  // 2 seconds, yet one edit is expected however often it has fired: later firings find the limits
  // already as wanted.
  EXPECT_EQ(series("qos_switch_changes_total", {{"task", "QosLimit"}, {"switch", core}}),
            static_cast<double>(env.Edits(0).size()));
  EXPECT_EQ(env.Edits(0).size(), 1u);
  EXPECT_GE(series("qos_netconf_sessions_total", {{"switch", core}, {"result", "ok"}}), 1);
  EXPECT_GE(series("qos_netconf_rpc_duration_seconds_count", {{"operation", "edit-config"}}), 1);
  EXPECT_GE(series("qos_netconf_rpc_duration_seconds_count", {{"operation", "close-session"}}), 1);
  auto last = Matching(s, "qos_task_last_success_timestamp_seconds", {{"task", "QosLimit"}});
  ASSERT_EQ(last.size(), 1u);
  EXPECT_GE(last[0].value, started);
  // At least, not equal: the duration counts firings that did not succeed too, as the time-out
  // below shows.
  EXPECT_GE(series("qos_task_duration_seconds_count", {{"task", "QosLimit"}}),
            series("qos_task_firings_total", {{"task", "QosLimit"}, {"result", "ok"}}));
  EXPECT_GE(series("qos_http_requests_total", {{"endpoint", kPathGetHighGb}, {"result", "ok"}}), 1);

  // The failing switch: refused before SSH; its alert went out.
  EXPECT_GE(series("qos_netconf_sessions_total", {{"switch", dead}, {"result", "dial_error"}}), 1);
  EXPECT_EQ(series("qos_netconf_sessions_total", {{"switch", dead}, {"result", "ok"}}), 0);
  EXPECT_GE(
      series("qos_http_requests_total", {{"endpoint", kPathGetInterfaceDs}, {"result", "ok"}}), 1);

  // The time-out: a session opened, a read that never came back.
  EXPECT_GE(series("qos_netconf_sessions_total", {{"switch", hung}, {"result", "ok"}}), 1);
  EXPECT_EQ(series("qos_task_firings_total", {{"task", "QosAclIpGroup"}, {"result", "ok"}}), 0);
  EXPECT_GE(series("qos_task_duration_seconds_count", {{"task", "QosAclIpGroup"}}), 1);
  EXPECT_TRUE(
      Matching(s, "qos_task_last_success_timestamp_seconds", {{"task", "QosAclIpGroup"}}).empty());

  // Alerts for the refused switch and the time-out, all delivered to the robot.
  const double sent = series("qos_alerts_total", {{"result", "sent"}});
  EXPECT_GE(sent, 2);
  // The robot's list is read later than the scrape and firings go on, so it may be longer than the
  // count but not shorter.
  EXPECT_LE(sent, static_cast<double>(env.Alerts().size()));
  EXPECT_EQ(series("qos_alerts_total", {{"result", "failed"}}), 0);
  EXPECT_EQ(series("qos_http_requests_total", {{"endpoint", "robot"}, {"result", "ok"}}), sent);

  // Labels only from the configuration and the server's switch list.
  const std::set<std::string> tasks{"QosLimit", "QosQueue", "QosAclIpGroup"};
  const std::set<std::string> switches{core, hung, dead};
  const std::set<std::string> endpoints{kPathGetHighGb, kPathGetInterfaceDs,
                                        kPathGetBusinessBurstIp, "robot"};
  for (const PromSample& p : s) {
    // A sample without the label passes; one that has it must use a value from the set.
    auto in = [&](const char* label, const std::set<std::string>& allowed) {
      return !p.labels.contains(label) || allowed.contains(p.labels.at(label));
    };
    EXPECT_TRUE(in("task", tasks) && in("switch", switches) && in("endpoint", endpoints)) << p.name;
  }
  EXPECT_EQ(text.find("GE1/0/"), std::string::npos) << "an interface name became a label";
  EXPECT_EQ(text.find(kTestRobotToken), std::string::npos);
  EXPECT_EQ(series("qos_log_write_failures_total", {}), 0);

  // Build and process figures.
  auto info = Matching(s, "qos_build_info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].labels["version"], "0.1.0");
  EXPECT_TRUE(std::regex_match(info[0].labels["revision"], std::regex("[0-9a-f]{12}|unknown")))
      << info[0].labels["revision"];
  // 1 << 20 is 1 MiB. It also catches a wrong unit: 20 MiB told in KiB would read 20480 and fail.
  EXPECT_GT(series("process_resident_memory_bytes", {}), 1 << 20);
  EXPECT_GE(series("process_threads", {}), 3);
  EXPECT_GE(series("process_open_fds", {}), 3);

  agent.Signal(SIGTERM);
  EXPECT_EQ(ExitCode(agent.Wait(30s)), 0) << agent.Stderr();
  EXPECT_EQ(agent.Stderr(), "");
  EXPECT_EQ(LogMessages(root.MainLog()).back(), "INFO Application exited");
}

TEST(Observability, MetricsListenerThatCannotStartEndsTheStart) {
  // A port someone else holds.
  int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 has the kernel pick a free one, which getsockname reads back. The socket is kept
  // listening until the loop is over, so a second bind to the port fails.
  sockaddr_in sa{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  struct Case {
    std::string listen;
    std::string error;
  };
  // The first address is well formed and fails at bind; the other two are refused for their form,
  // a host name and a bare port.
  const Case cases[] = {
      {taken,
       "ERROR Failed to start metrics listener on " + taken + ": bind: Address already in use"},
      {"localhost:9464",
       "ERROR Failed to start metrics listener on localhost:9464: want IPv4:PORT (for example "
       "127.0.0.1:9464), not \"localhost:9464\""},
      {"9464",
       "ERROR Failed to start metrics listener on 9464: want IPv4:PORT (for example 127.0.0.1:9464), "
       "not \"9464\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    AgentRoot root;
    // The quotes keep a bare 9464 a string in YAML. The cron expression is due once a year, at
    // midnight on 1 January, so no firing gets mixed in.
    root.WriteConfig(
        std::string(kCredentials) +
        "cronTask:\n  - {enable: true, task: QosQueue, cronExpression: '0 0 0 1 1 *'}\n"
        "metrics:\n  listen: \"" +
        c.listen + "\"\n");
    Subprocess agent(kAgent, {}, root.Bin());
    EXPECT_EQ(ExitCode(agent.Wait()), 1);
    // The error must be the whole log: a scheduler started first would have left its own line
    // here.
    EXPECT_THAT(LogMessages(root.MainLog()), ElementsAre(c.error)) << "no task may start";
    EXPECT_EQ(agent.Stderr(), "");
  }
  ::close(busy);
}

// Neither metrics nor a notify socket: what the agent was before them.
TEST(Observability, OffUnlessConfiguredNoPortNoThreadNoMessage) {
  // No section and an empty address must mean the same.
  for (const char* metrics : {"", "metrics:\n  listen: \"\"\n"}) {
    SCOPED_TRACE(metrics);
    // A watchdog period alone, without a socket to tell, asks for nothing.
    ScopedEnv env({{"WATCHDOG_USEC", "200000"}});
    AgentRoot root;
    root.WriteConfig(std::string(kCredentials) + metrics);
    Subprocess agent(kAgent, {}, root.Bin());
    // An installed SIGTERM handler is taken as the sign that the agent is up; there is no port or
    // message to wait for here.
    ASSERT_TRUE(WaitUntil([&] { return agent.Catches({SIGTERM}) || !agent.Running(); }));
    std::this_thread::sleep_for(600ms);  // three would-be watchdog periods
    EXPECT_THAT(ListeningSockets(agent.pid()), ElementsAre());
    for (const std::string& name : ThreadNames(agent.pid()))
      EXPECT_TRUE(name == "qos-agent" || name == "qos-cron" || name == "qos-firing")
          << "thread " << name;
    agent.Signal(SIGTERM);
    EXPECT_EQ(ExitCode(agent.Wait()), 0);
    // The complete log in order, so an extra line about metrics or the watchdog fails too. No
    // cronTask is configured, which leaves the cleanup as the one scheduler.
    EXPECT_THAT(
        LogMessages(root.MainLog()),
        ElementsAre("INFO Clear Logs Task started successfully with cron expression: 0 0 0 * * *",
                    "INFO Received signal:  terminated, shutting down...",
                    "INFO Clear Logs Task stopped gracefully", "INFO TaskManager stopped",
                    "INFO Application exited"));
  }
}

TEST(Observability, NotifiesReadyWatchdogAndStopping) {
  NotifySocket notify;
  ScopedEnv env({{"NOTIFY_SOCKET", notify.Path()}, {"WATCHDOG_USEC", "400000"}});
  AgentRoot root;
  // Firings a year apart: every scheduler sleeps its longest between turns.
  root.WriteConfig(
      std::string(kCredentials) +
      "cronTask:\n  - {enable: true, task: QosQueue, cronExpression: '0 0 0 1 1 *'}\n");
  Subprocess agent(kAgent, {}, root.Bin());
  ASSERT_TRUE(notify.WaitFor([](auto& m) { return !m.empty(); })) << root.MainLog();
  // A ping sent ahead of READY would take this place and fail.
  EXPECT_EQ(notify.Messages()[0], "READY=1");
  // Ready means started: both schedulers are in the log by then.
  auto log = LogMessages(root.MainLog());
  EXPECT_TRUE(
      Has(log, "INFO QosQueue Task started successfully with cron expression: 0 0 0 1 1 *"));
  EXPECT_TRUE(
      Has(log, "INFO Clear Logs Task started successfully with cron expression: 0 0 0 * * *"));

  // Idle schedulers are alive: pings go on past the stall bound (5 s).
  const auto ready = std::chrono::steady_clock::now();
  ASSERT_TRUE(notify.WaitFor(
      [&](auto& m) {
        return std::chrono::steady_clock::now() - ready > 6s && !m.empty() &&
               m.back() == "WATCHDOG=1";
      },
      30s))
      << root.MainLog();
  EXPECT_GE(notify.Count("WATCHDOG=1"), 3u);

  agent.Signal(SIGTERM);
  EXPECT_EQ(ExitCode(agent.Wait()), 0);
  // The agent has exited, so this last drain makes the list complete, the messages of the shutdown
  // included.
  const auto& all = notify.Messages();
  EXPECT_EQ(std::count(all.begin(), all.end(), "READY=1"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "STOPPING=1"), 1);
  for (const std::string& m : all)
    EXPECT_TRUE(m == "READY=1" || m == "WATCHDOG=1" || m == "STOPPING=1") << m;
  // The stop lines are unchanged.
  log = LogMessages(root.MainLog());
  ASSERT_GE(log.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(log.end() - 2, log.end()),
              ElementsAre("INFO TaskManager stopped", "INFO Application exited"));
  EXPECT_EQ(agent.Stderr(), "");
}

TEST(Observability, WedgedSchedulerLoopStopsTheWatchdogPings) {
  NotifySocket notify;
  ScopedEnv env({{"NOTIFY_SOCKET", notify.Path()}, {"WATCHDOG_USEC", "400000"}});
  AgentRoot root;
  root.WriteConfig(
      std::string(kCredentials) +
      "cronTask:\n  - {enable: true, task: QosQueue, cronExpression: '* * * * * *'}\n");
  Subprocess agent(kWedgingAgent, {}, root.Bin());
  // Pings must be seen to flow before the wedge, or their absence later would prove nothing.
  ASSERT_TRUE(notify.WaitFor([](auto& m) {
    return std::count(m.begin(), m.end(), "WATCHDOG=1") >= 3;
  })) << root.MainLog()
      << agent.Stderr();
  EXPECT_EQ(notify.Messages()[0], "READY=1");

  WriteFile(root.Root() + "/wedge", "");  // the next QosQueue firing wedges a timing thread
  // The count of 1 matters: the cleanup's scheduler, idle at the time, must not be taken for
  // stalled.
  const std::string stopped =
      "ERROR Watchdog pings stopped: 1 scheduler loop(s) made no progress for over 5000 ms";
  // The socket is read meanwhile: a full queue would hold the heartbeat in sd_notify.
  ASSERT_TRUE(notify.WaitFor([&](auto&) { return Has(LogMessages(root.MainLog()), stopped); }, 30s))
      << root.MainLog();
  // Whatever was on its way is read; from here on nothing comes.
  notify.WaitFor([](auto&) { return false; }, 500ms);
  const size_t pings = notify.Count("WATCHDOG=1");
  notify.WaitFor([](auto&) { return false; }, 2s);  // five ping periods
  EXPECT_EQ(notify.Count("WATCHDOG=1"), pings) << root.MainLog();
  // The agent itself stays up; under systemd it is the missing pings that tell the service manager
  // to act.
  EXPECT_TRUE(agent.Running());
  // The wedged loop never lets its scheduler stop: the destructor kills it.
}

// One QosQueue firing over 200 switches that refuse the connection, against a
// robot sink that answers "send too fast" past 20 messages in its window. The
// agent and the sink both take the window as 2 s instead of a minute (the
// agent is the shipped one with that one setting changed) so that the
// summary comes without a minute's wait.
TEST(Observability, AnAlertFloodSendsTheRobotsLimitThenOneSummary) {
  TaskEnv env(1);
  env.central().SetRobotRateLimit({.max_per_window = 20, .window = 2s, .block = 4s});
  json switches = json::array();
  // All of 127/8 is loopback on Linux, so these 200 addresses refuse at once with nothing set up
  // on them.
  for (int i = 1; i <= 200; ++i)
    switches.push_back({{"swip", "127.0.1." + std::to_string(i)},
                        {"interfaces", {{{"name", "10GE1/0/1"}, {"ds", "ds1"}}}}});
  env.AnswerData(kPathGetInterfaceDs, {{"kg_group", kTestKgGroup}, {"switches", switches}});

  // Once a minute, a few seconds from now (a minute later should the start be
  // slow): one firing within the test.
  const auto second = (std::chrono::system_clock::now().time_since_epoch() / 1s + 4) % 60;
  AgentRoot root;
  root.WriteConfig(env.AgentConfig("  - {enable: true, task: QosQueue, cronExpression: '" +
                                       std::to_string(second) + " * * * * *', taskTimeout: 50}\n",
                                   "", "metrics:\n  listen: 127.0.0.1:0\n"));
  Subprocess agent(kShortAlertWindowAgent, {}, root.Bin());
  ASSERT_TRUE(WaitUntil([&] { return MetricsPort(root) > 0 || !agent.Running(); }))
      << root.MainLog() << agent.Stderr();
  const int port = MetricsPort(root);
  ASSERT_GT(port, 0) << root.MainLog();

  // 20 single alerts and the summary. The 75 s cover a start so slow that the firing comes a
  // minute later.
  ASSERT_TRUE(env.central().WaitForAlerts(21, 75s)) << root.MainLog();
  // Longer than the 2 s window, so a second summary would have had time to arrive.
  EXPECT_FALSE(env.central().WaitForAlerts(22, 3s)) << "one summary, nothing after it";
  const auto alerts = env.Alerts();
  ASSERT_EQ(alerts.size(), 21u);
  for (const auto& a : env.central().alerts()) EXPECT_EQ(a.errcode, 0) << a.errmsg;
  // rfind at position 0 tests for a prefix. The alerts must come in the server's switch order, i =
  // 0 standing for the switch ending in .1.
  for (size_t i = 0; i < 20; ++i)
    EXPECT_EQ(alerts[i].rfind("Qos队列任务|kg-test|SetQosDsQueue Task Init NetConf|127.0.1." +
                                  std::to_string(i + 1) + "|",
                              0),
              0u)
        << alerts[i];
  // 200 switches less 20 sent leave 180 merged, starting at switch 21. Each has one alert, so the
  // 160 pairs in the last line mean that 20 are listed by name. The wording says a minute although
  // the window here is 2 s.
  EXPECT_EQ(alerts[20].rfind("Qos任务中心|kg-test|alert summary||180 more alerts in the last "
                             "minute, past the robot's 20 a minute:\n\n- SetQosDsQueue Task "
                             "Init NetConf · 127.0.1.21 × 1: ",
                             0),
            0u)
      << alerts[20];
  EXPECT_TRUE(alerts[20].ends_with("\n- … 160 more module and switch pairs, 160 alerts"));

  std::vector<PromSample> s;
  // Polls because the agent may count the summary a moment after the robot has received it.
  ASSERT_TRUE(WaitUntil([&] {
    s = ParsePromText(Scrape(port));
    return Sum(s, "qos_alerts_total", {{"result", "sent"}}) == 21;
  })) << Scrape(port);
  // 21 and 180 make 201, one more than the 200 alerts, because the summary is a message of its
  // own.
  EXPECT_EQ(Sum(s, "qos_alerts_total", {{"result", "merged"}}), 180);
  EXPECT_EQ(Sum(s, "qos_alerts_total", {{"result", "throttled"}}), 0);
  EXPECT_EQ(Sum(s, "qos_alerts_total", {{"result", "failed"}}), 0);
  EXPECT_EQ(Sum(s, "qos_http_requests_total", {{"endpoint", "robot"}}), 21);
  // The summary has its own line, so 20 and not 21 here.
  auto main = LogMessages(root.MainLog());
  EXPECT_EQ(std::count(main.begin(), main.end(), "INFO send dingtalk notification successfully"),
            20);
  EXPECT_EQ(std::count(main.begin(), main.end(),
                       "INFO dingtalk notification merged into the next summary"),
            180);
  EXPECT_TRUE(Has(main, "INFO send dingtalk summary of 180 alerts successfully"));

  agent.Signal(SIGTERM);
  EXPECT_EQ(DescribeStatus(agent.Wait(30s)), "exit 0") << agent.Stderr();
}

}  // namespace
}  // namespace qos::testing
