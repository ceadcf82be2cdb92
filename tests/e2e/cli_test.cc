// The command line of the built agent: --help, --version, usage errors,
// validate on broken configurations, --root from another directory, and run
// of one task against the simulators.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "api/records.h"
#include "central-sim/test_pki.h"
#include "support/subprocess.h"
#include "support/task_env.h"
#include "support/temp_root.h"
#include "switch-sim/faults.h"

namespace qos::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const std::string kAgent = std::string(QOS_BINARY_DIR) + "/qos-agent";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

TEST(Cli, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // a regex over all of standard output
    const char* err;  // a regex over all of standard error
  };
  const Case cases[] = {
      {{"--help"},
       0,
       "Usage: qos-agent \\[--root DIR\\] \\[COMMAND\\]\n[^]*"
       "  QosLimit           logs/limitTask_YYYYMMDD.log\n[^]*",
       ""},
      {{"--version"},
       0,
       "qos-agent [0-9]+\\.[0-9]+\\.[0-9]+ \\(revision ([0-9a-f]{7,40}|unknown)\\)\n",
       ""},
      {{"--frob"}, 2, "", "qos-agent: unknown argument: --frob\n\nUsage: qos-agent [^]*"},
      {{"validate", "now"}, 2, "", "qos-agent: validate takes no task: now\n\nUsage: [^]*"},
      {{"run"}, 2, "", "qos-agent: run needs exactly one task\n\nUsage: [^]*"},
      {{"run", "qoslimit"}, 1, "", "run: unknown task type: qoslimit\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    AgentRoot root;
    root.WriteConfig("netconfUserConfig: {username: a, password: b}\n");
    Subprocess agent(kAgent, c.args, root.Bin());
    EXPECT_EQ(ExitCode(agent.Wait()), c.status);
    EXPECT_TRUE(std::regex_match(agent.Stdout(), std::regex(c.out))) << agent.Stdout();
    EXPECT_TRUE(std::regex_match(agent.Stderr(), std::regex(c.err))) << agent.Stderr();
    EXPECT_FALSE(Exists(root.Logs())) << "a log directory was created";
  }
}

constexpr const char* kHostKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICDA7ZUe06g3XjwI/NTLiQ2Y+ux7zQrXiXYsF/weC8+0";

// A configuration validate accepts, with the known_hosts file it names.
const char* const kGoodConfig =
    "netconfUserConfig:\n"
    "  port: 830\n"
    "  username: admin\n"
    "  password: secret\n"
    "cronTask:\n"
    "  - {enable: true, task: QosLimit, cronExpression: '0 */5 * * * *'}\n"
    "  - {enable: true, task: QosQueue, cronExpression: '@every 1m30s'}\n"
    "  # The start-up does not look further into disabled entries.\n"
    "  - {enable: false, task: qoslimit, cronExpression: 'not checked'}\n"
    "switchQosServer:\n"
    "  url: https://central.example:8443/api\n";

std::string GoodKnownHosts() {
  return std::string("# switches of kg-1\n\n[127.0.0.1]:830 ") + kHostKey +
         "\n|1|v8TnpcZKbycNZl/1eIO+x1Zr6Cg=|A56yUI/Q6tFYhfOlZJndLUjEtsY= " + kHostKey + " core-2\n";
}

// Entries for 10.x.y.z:830 up to `bytes`.
std::string ManyEntries(size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i)
    out += "[10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
           std::to_string(i & 255) + "]:830 " + kHostKey + "\n";
  return out;
}

// good with its first `from` replaced by `to`.
std::string Edit(std::string good, const std::string& from, const std::string& to) {
  return good.replace(good.find(from), from.size(), to);
}

TEST(Cli, ValidateReportsEveryProblemAtOnce) {
  struct Case {
    const char* name;
    std::string config;  // "": no configuration file
    std::map<std::string, std::string>
        files;  // under the root; conf/known_hosts is a good one unless given
    std::vector<std::string> problems;
  };
  const std::string good = kGoodConfig;
  const std::string kUrl = "https://central.example:8443/api";
  const std::vector<Case> cases = {
      {"good", good, {}, {}},
      {"good with a metrics listener", good + "metrics:\n  listen: 127.0.0.1:9464\n", {}, {}},
      {"no configuration",
       "",
       {},
       {"读取 default.yaml 失败: open ../conf/default.yaml: No such file or directory"}},
      {"not YAML",
       "netconfUserConfig: [username: a\n",
       {},
       {"解析 YAML 失败: yaml-cpp: error at line 2, column 1: end of sequence flow not found"}},
      {"wrong type",
       Edit(good, "port: 830", "port: abc"),
       {},
       {"解析 YAML 失败: yaml-cpp: error at line 2, column 9: bad conversion"}},
      {"everything at once",
       "netconfUserConfig:\n  username: ''\n"
       "cronTask:\n"
       "  - {enable: true, task: qoslimit, cronExpression: '0 * * * * *'}\n"
       "  - {enable: true, task: QosQueue}\n"
       "  - {enable: false, task: QosQueue}\n"
       "  - {enable: true, task: QosCollector, cronExpression: '0 */5 * * *'}\n"
       "  - {enable: true, cronExpression: '@every fortnight'}\n"
       "dingTalk:\n  webhookUrl: robot.example/send\n"
       "switchQosServer:\n  caFile: ../conf/missing.pem\n",
       {},
       {"netconfUserConfig.username: missing", "netconfUserConfig.password: missing",
        "netconfUserConfig.port: 0 is not a TCP port (1-65535)",
        "cronTask[0].task: unknown task type: qoslimit", "cronTask[1].cronExpression: empty",
        "cronTask[2].cronExpression: empty",
        "cronTask[3].cronExpression: expected exactly 6 fields, found 5: [0 */5 * * *]",
        "cronTask[4].task: missing",
        "cronTask[4].cronExpression: invalid duration \"fortnight\": expected a number",
        "dingTalk.webhookUrl: robot.example/send is not an http or https URL",
        "switchQosServer.url: missing",
        "switchQosServer.caFile: open ../conf/missing.pem: No such file or directory"}},
      {"port out of range",
       Edit(good, "port: 830", "port: 65536"),
       {},
       {"netconfUserConfig.port: 65536 is not a TCP port (1-65535)"}},
      {"known_hosts not there",
       Edit(good, "  port: 830\n", "  port: 830\n  knownHostsFile: ../conf/nowhere\n"),
       {},
       {"netconfUserConfig.knownHostsFile: open ../conf/nowhere: No such file or directory"}},
      {"known_hosts without keys",
       good,
       {{"conf/known_hosts", "# filled in later\n\n"}},
       {"netconfUserConfig.knownHostsFile: ../conf/known_hosts holds no host key"}},
      {"known_hosts with bad lines",
       good,
       {{"conf/known_hosts", std::string("[127.0.0.1]:830 ") + kHostKey + "\n" +
                                 "127.0.0.2 ssh-ed25519\n"              // no key
                                 "127.0.0.3 ssh-ed25519 AAAAnotakey\n"  // not the base64 of a key
                                 "  # an indented comment\n" +
                                 kHostKey + "\n"}},  // no host
       {"netconfUserConfig.knownHostsFile: ../conf/known_hosts line 2: not a known_hosts entry",
        "netconfUserConfig.knownHostsFile: ../conf/known_hosts line 3: not a known_hosts entry",
        "netconfUserConfig.knownHostsFile: ../conf/known_hosts line 5: not a known_hosts entry"}},
      {"known_hosts lines as ssh writes them",
       good,
       {{"conf/known_hosts", std::string(20 << 10, '#') + "\n" +           // a long comment
                                 "[127.0.0.1]:830 " + kHostKey + "\r\n" +  // CRLF
                                 "[127.0.0.2]:830\t" + Edit(kHostKey, " ", "\t") + "\n" +  // tabs
                                 "@revoked * " + kHostKey + "\n" + "!127.0.0.9,127.0.0.* " +
                                 kHostKey + "\n"}},  // negation
       {}},
      {"known_hosts of 20 MiB", good, {{"conf/known_hosts", ManyEntries(20 << 20)}}, {}},
      {"known_hosts lines that vouch for no key",
       good,
       {{"conf/known_hosts", std::string("[127.0.0.1]:830 ") + kHostKey + "\n" +
                                 "@cert-authority *.dc1 " + kHostKey + "\n" + "@marker 127.0.0.2 " +
                                 kHostKey + "\n" + "@revoked 127.0.0.3 ssh-ed25519\n"}},
       {"netconfUserConfig.knownHostsFile: ../conf/known_hosts line 2: not a known_hosts entry",
        "netconfUserConfig.knownHostsFile: ../conf/known_hosts line 3: not a known_hosts entry",
        "netconfUserConfig.knownHostsFile: ../conf/known_hosts line 4: not a known_hosts entry"}},
      {"known_hosts with revoked keys only",
       good,
       {{"conf/known_hosts", std::string("@revoked * ") + kHostKey + "\n"}},
       {"netconfUserConfig.knownHostsFile: ../conf/known_hosts holds no host key"}},
      {"server URL without scheme",
       Edit(good, kUrl, "127.0.0.1:18080"),
       {},
       {"switchQosServer.url: 127.0.0.1:18080 is not an http or https URL"}},
      {"server URL of another scheme",
       Edit(good, kUrl, "ftp://central.example/api"),
       {},
       {"switchQosServer.url: ftp://central.example/api is not an http or https URL"}},
      {"server URL with a trailing slash",
       Edit(good, kUrl, "https://central.example/api/"),
       {},
       {"switchQosServer.url: https://central.example/api/ ends with \"/\" (request paths are appended to it)"}},
      {"server URL with a query",
       Edit(good, kUrl, "http://central.example/api?kg=1"),
       {},
       {"switchQosServer.url: http://central.example/api?kg=1 has a query or fragment (request paths are "
        "appended to it)"}},
      {"CA file without a certificate",
       good + "  caFile: ../conf/ca.pem\n",
       {{"conf/ca.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}},
       {"switchQosServer.caFile: ../conf/ca.pem holds no PEM certificate"}},
      {"metrics listener not IPv4:PORT",
       good + "metrics:\n  listen: localhost:9464\n",
       {},
       {"metrics.listen: want IPv4:PORT (for example 127.0.0.1:9464), not \"localhost:9464\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRoot root;
    if (!c.config.empty()) root.WriteConfig(c.config);
    if (!c.files.contains("conf/known_hosts"))
      WriteFile(root.Root() + "/conf/known_hosts", GoodKnownHosts());
    for (const auto& [path, text] : c.files) WriteFile(root.Root() + "/" + path, text);
    Subprocess agent(kAgent, {"validate"}, root.Bin());
    EXPECT_EQ(ExitCode(agent.Wait()), c.problems.empty() ? 0 : 1);
    EXPECT_THAT(Lines(agent.Stdout()), ElementsAreArray(c.problems));
    EXPECT_EQ(agent.Stderr(), "");
    EXPECT_FALSE(Exists(root.Logs())) << "validate created the log directory";
  }
}

// A FIFO is refused at once, not read (which would wait for a writer).
TEST(Cli, ValidateRefusesAKnownHostsFileThatIsNotAFile) {
  AgentRoot root;
  root.WriteConfig(kGoodConfig);
  ASSERT_EQ(mkfifo((root.Root() + "/conf/known_hosts").c_str(), 0600), 0);
  Subprocess agent(kAgent, {"validate"}, root.Bin());
  EXPECT_EQ(ExitCode(agent.Wait()), 1);
  EXPECT_EQ(agent.Stdout(),
            "netconfUserConfig.knownHostsFile: open ../conf/known_hosts: not a regular file\n");
}

// A CA bundle with a certificate in it, named by a path relative to bin/.
TEST(Cli, ValidateAcceptsARealCaBundle) {
  AgentRoot root;
  std::string err;
  auto ca = centralsim::TestCa::Create(root.Root() + "/conf", &err);
  ASSERT_TRUE(ca) << err;
  root.WriteConfig(std::string(kGoodConfig) + "  caFile: ../conf/ca.pem\n");
  WriteFile(root.Root() + "/conf/known_hosts", GoodKnownHosts());
  Subprocess agent(kAgent, {"validate"}, root.Bin());
  EXPECT_EQ(ExitCode(agent.Wait()), 0) << agent.Stdout();
  EXPECT_EQ(agent.Stdout(), "");
}

// --root DIR reads DIR/conf, writes DIR/logs and takes relative paths in the
// configuration from DIR/bin, whatever the working directory.
TEST(Cli, RootServesEveryCommandFromAnotherDirectory) {
  AgentRoot root;
  root.WriteConfig(kGoodConfig);
  WriteFile(root.Root() + "/conf/known_hosts", GoodKnownHosts());
  AgentRoot elsewhere;  // a broken agent root as the working directory
  elsewhere.WriteConfig("netconfUserConfig: [\n");

  {
    Subprocess agent(kAgent, {"validate", "--root", root.Root()}, elsewhere.Bin());
    EXPECT_EQ(ExitCode(agent.Wait()), 0) << agent.Stdout();
  }
  {
    // A relative DIR is taken from the working directory.
    Subprocess agent(
        kAgent,
        {"--root=../../" + std::filesystem::path(root.Root()).filename().string(), "validate"},
        elsewhere.Bin());
    EXPECT_EQ(ExitCode(agent.Wait()), 0) << agent.Stdout() << agent.Stderr();
  }
  {
    Subprocess agent(kAgent, {"--root", root.Root()}, elsewhere.Root());
    ASSERT_TRUE(WaitUntil([&] { return agent.Catches({SIGINT, SIGTERM}) || !agent.Running(); }));
    agent.Signal(SIGTERM);
    EXPECT_EQ(ExitCode(agent.Wait()), 0) << agent.Stderr();
    EXPECT_THAT(
        LogMessages(root.MainLog()),
        ElementsAre("INFO QosLimit Task started successfully with cron expression: 0 */5 * * * *",
                    "INFO QosQueue Task started successfully with cron expression: @every 1m30s",
                    "INFO qoslimit task is not enabled, skip starting",
                    "INFO Clear Logs Task started successfully with cron expression: 0 0 0 * * *",
                    "INFO Received signal:  terminated, shutting down...", ::testing::_,
                    ::testing::_, ::testing::_, "INFO TaskManager stopped",
                    "INFO Application exited"));
    EXPECT_FALSE(Exists(elsewhere.Logs()));
  }
  {
    Subprocess agent(kAgent, {"--root", root.Root() + "/nowhere", "validate"}, elsewhere.Bin());
    EXPECT_EQ(ExitCode(agent.Wait()), 1);
    EXPECT_EQ(agent.Stderr(), "qos-agent: --root " + root.Root() + "/nowhere: " + root.Root() +
                                  "/nowhere/bin: No such file or directory\n");
  }
}

std::vector<std::string> Errors(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& m : lines)
    if (m.rfind("ERROR ", 0) == 0) out.push_back(m);
  return out;
}

void AnswerOneSwitch(TaskEnv& env) {
  env.AnswerData(kPathGetInterfaceDs,
                 {{"kg_group", kTestKgGroup},
                  {"switches",
                   {{{"swip", TaskEnv::Address(0)},
                     {"interfaces", {{{"name", "100GE1/0/1"}, {"ds", "ds-gold"}}}}}}}});
}

// One firing now, whether or not an entry schedules it: the switch is
// written and the task's log tells it, as a scheduled firing would.
TEST(Cli, RunFiresTheTaskOnceAndExitsZero) {
  for (const char* entries :
       {"  - {enable: false, task: QosQueue, cronExpression: '@yearly'}\n", ""}) {
    SCOPED_TRACE(entries);
    TaskEnv env(1);
    AnswerOneSwitch(env);
    AgentRoot root;
    root.WriteConfig(env.AgentConfig(entries));
    Subprocess agent(kAgent, {"run", "QosQueue"}, root.Bin());
    EXPECT_EQ(ExitCode(agent.Wait()), 0) << agent.Stderr() << root.MainLog();
    EXPECT_EQ(agent.Stdout(), "");
    EXPECT_EQ(agent.Stderr(), "");

    auto ds = env.DsTrusts(0);
    ASSERT_EQ(ds.size(), 1u);
    EXPECT_EQ(ds[0].if_name, "100GE1/0/1");
    EXPECT_EQ(ds[0].ds_name, "ds-gold");
    auto task = LogMessages(root.Log("queueTask"));
    ASSERT_FALSE(task.empty());
    EXPECT_EQ(task.front(), "INFO SetQosDsQueue Task starting for kg-test");
    EXPECT_EQ(task.back(), "INFO SetQosDsQueue Task ending for kg-test");
    EXPECT_THAT(Errors(task), ElementsAre());
    EXPECT_THAT(Errors(LogMessages(root.MainLog())), ElementsAre());
    EXPECT_THAT(env.Alerts(), ElementsAre());
  }
}

// A body error, a deadline (the entry's taskTimeout), a stop signal and
// missing credentials: exit 1, with the daemon's lines and alerts.
TEST(Cli, RunThatFailsExitsOne) {
  struct Case {
    const char* name;
    switchsim::FaultKind fault;
    const char* entry;
    int signo;  // 0: none
    std::string stderr_text;
    std::vector<std::string> main_tail;  // the last lines of the main log
    std::vector<std::string> alerts;
  };
  const Case cases[] = {
      {"refused edit",
       switchsim::FaultKind::kRpcError,
       "  - {enable: true, task: QosQueue, cronExpression: '@hourly', taskTimeout: 20}\n",
       0,
       "run QosQueue: finished with error (see the main log)\n",
       {"INFO executeQosQueue execute finished with error: EditConfig err: netconf error: application "
        "operation-failed: qos profile is locked"},
       {"Qos队列任务|kg-test|SetQosDsQueue Task Update Qos Queue|127.0.0.1|EditConfig err: netconf error: "
        "application operation-failed: qos profile is locked"}},
      {"time-out",
       switchsim::FaultKind::kHang,
       "  - {enable: true, task: QosQueue, cronExpression: '@hourly', taskTimeout: 1}\n",
       0,
       "run QosQueue: timed out, force stopped (see the main log)\n",
       {"INFO send dingtalk notification successfully",
        "ERROR executeQosQueue execute timeout (over 1), force stop"},
       {"Qos任务中心|kg-test|QosQueue 任务超时||任务执行超过 1 秒，已被强制停止"}},
      {"stop signal",
       switchsim::FaultKind::kHang,
       "  - {enable: true, task: QosQueue, cronExpression: '@hourly', taskTimeout: 60}\n",
       SIGTERM,
       "run QosQueue: cancelled\n",
       {"INFO Received signal:  terminated, shutting down...",
        "INFO executeQosQueue task cancelled from app killed"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskEnv env(1);
    AnswerOneSwitch(env);
    switchsim::Fault fault;
    fault.kind = c.fault;
    fault.operations = {c.fault == switchsim::FaultKind::kHang ? "get-config" : "edit-config"};
    fault.error.message = "qos profile is locked";
    env.sw(0).AddFault(fault);
    AgentRoot root;
    root.WriteConfig(env.AgentConfig(c.entry));
    Subprocess agent(kAgent, {"run", "QosQueue"}, root.Bin());
    if (c.signo) {
      ASSERT_TRUE(WaitUntil([&] {
        auto ops = env.Ops(0);
        return agent.Catches({SIGTERM}) &&
               std::find(ops.begin(), ops.end(), "get-config") != ops.end();
      })) << root.MainLog();
      agent.Signal(c.signo);
    }
    EXPECT_EQ(ExitCode(agent.Wait()), 1) << root.MainLog();
    EXPECT_EQ(agent.Stderr(), c.stderr_text);
    auto main = LogMessages(root.MainLog());
    ASSERT_GE(main.size(), c.main_tail.size()) << root.MainLog();
    EXPECT_THAT(std::vector<std::string>(main.end() - c.main_tail.size(), main.end()),
                ElementsAreArray(c.main_tail));
    EXPECT_THAT(env.Alerts(), ElementsAreArray(c.alerts));
  }
}

// check hands the configuration to the read-only preview: a pending change
// is reported (exit 2) and not written.
TEST(Cli, CheckPreviewsWithoutWriting) {
  TaskEnv env(1);
  AnswerOneSwitch(env);
  AgentRoot root;
  root.WriteConfig(
      env.AgentConfig("  - {enable: true, task: QosQueue, cronExpression: '@hourly'}\n"));
  Subprocess agent(kAgent, {"check", "--json"}, root.Bin());
  EXPECT_EQ(ExitCode(agent.Wait()), 2) << agent.Stderr();
  json doc = json::parse(agent.Stdout(), nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << agent.Stdout();
  EXPECT_EQ(doc["exitCode"], 2);
  EXPECT_EQ(doc["status"], "changes pending");
  auto ops = env.Ops(0);
  EXPECT_EQ(std::find(ops.begin(), ops.end(), "edit-config"), ops.end());
  EXPECT_TRUE(env.DsTrusts(0).empty());

  AgentRoot empty;
  Subprocess missing(kAgent, {"check"}, empty.Bin());
  EXPECT_EQ(ExitCode(missing.Wait()), 1);
  EXPECT_EQ(
      missing.Stderr(),
      "check: 读取 default.yaml 失败: open ../conf/default.yaml: No such file or directory\n");
}

TEST(Cli, RunWithoutCredentialsExitsOne) {
  AgentRoot root;
  root.WriteConfig("netconfUserConfig:\n  username: admin\n");
  Subprocess agent(kAgent, {"run", "QosLimit"}, root.Bin());
  EXPECT_EQ(ExitCode(agent.Wait()), 1);
  EXPECT_EQ(agent.Stderr(), "");
  EXPECT_THAT(LogMessages(root.MainLog()),
              ElementsAre("ERROR config yaml has no NetConfUserConfig"));
}

}  // namespace
}  // namespace qos::testing
