// Runs the built agent in a temporary root (bin/ as its working directory) and
// checks its exit status, standard error and main log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "support/gate_http_server.h"
#include "support/subprocess.h"
#include "support/temp_root.h"

namespace qos::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Starts the agent with one config after another and checks how it ends: refused before logging
// begins, quietly for lack of credentials, with an error from a rejected task entry, or through a
// stop signal. Table-driven tests build a new root for each case, so a log holds the lines of one
// process only. Tests that send signals first wait until the agent catches them. The last test
// also holds a firing open with a gated server, to look at the agent in the middle of its stop.
const std::string kAgent = std::string(QOS_BINARY_DIR) + "/qos-agent";
const std::string kAgentWithTestBodies = std::string(QOS_BINARY_DIR) + "/qos-agent-test-bodies";

// Ends inside the netconfUserConfig mapping: text appended with a two-space indent adds keys to
// it, while an unindented key such as cronTask starts a new section.
const char* const kCredentials = "netconfUserConfig:\n  username: admin\n  password: secret\n";

TEST(Startup, FatalConfigProblemsGoToStandardErrorOnly) {
  struct Case {
    const char* name;
    const char* config;   // nullptr: no file at all
    const char* message;  // after the time stamp; a regex
  };
  // Messages are regexes, so literal dots and parentheses are escaped, and .+ stands for the YAML
  // parser's own wording. The rpcTimeout value is the largest signed 64-bit integer: it gets past
  // parsing and is refused by the range check.
  const Case cases[] = {
      {"no file", nullptr,
       "读取 default.yaml 失败: open \\.\\./conf/default\\.yaml: No such file or directory"},
      {"bad YAML", "netconfUserConfig: [username: a\n", "解析 YAML 失败: .+"},
      {"port not a number", "netconfUserConfig:\n  username: a\n  password: b\n  port: abc\n",
       "解析 YAML 失败: .+"},
      {"a setting past its range",
       "netconfUserConfig:\n  username: a\n  password: b\n  rpcTimeout: 9223372036854775807\n",
       "netconfUserConfig\\.rpcTimeout: 9223372036854775807 is out of range \\(at most 86400 "
       "seconds\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRoot root;
    if (c.config) root.WriteConfig(c.config);
    Subprocess agent(kAgent, {}, root.Bin());
    EXPECT_EQ(ExitCode(agent.Wait()), 1);
    // regex_match has to cover the whole of standard error, and a dot does not match a newline, so
    // a second line of output fails the case.
    std::regex line("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " + std::string(c.message) + "\n");
    EXPECT_TRUE(std::regex_match(agent.Stderr(), line)) << agent.Stderr();
    EXPECT_FALSE(Exists(root.Logs())) << "the log directory was created";
  }
}

TEST(Startup, MissingCredentialsEndQuietlyWithStatusZero) {
  AgentRoot root;
  // The password key is present but empty, which counts as missing. The enabled every-second task
  // would add log lines if the agent went on to start it.
  root.WriteConfig(
      "netconfUserConfig:\n  username: admin\n  password: \"\"\n"
      "cronTask:\n  - task: QosQueue\n    enable: true\n    cronExpression: \"* * * * * *\"\n");
  Subprocess agent(kAgent, {}, root.Bin());
  EXPECT_EQ(ExitCode(agent.Wait()), 0);
  EXPECT_EQ(agent.Stderr(), "");
  EXPECT_THAT(LogMessages(root.MainLog()),
              ElementsAre("ERROR config yaml has no NetConfUserConfig"));
}

TEST(Startup, RejectedEntriesFailTheStartWithTheChainedError) {
  struct Case {
    const char* name;
    const char* entries;
    std::vector<std::string> log;
  };
  // Each layer puts its own prefix before the cause, giving "Failed to start tasks", then "failed
  // to start task X", then the reason. A disabled entry still needs an expression, task names are
  // case-sensitive, and an expression needs six fields, seconds first, unless it is a form like
  // "@every 1h".
  const Case cases[] = {
      {"disabled entry without expression",
       "  - task: QosLimit\n    enable: false\n",
       {"ERROR Failed to start tasks:  failed to start task QosLimit: cronExpression is empty"}},
      {"unknown enabled task",
       "  - task: qoslimit\n    enable: true\n    cronExpression: \"0 * * * * *\"\n",
       {"ERROR Task qoslimit initialization failed: unknown task type: qoslimit",
        "ERROR Failed to start tasks:  failed to start task qoslimit: unknown task type: qoslimit"}},
      {"five fields after a good entry",
       "  - task: QosLimit\n    enable: true\n    cronExpression: \"@every 1h\"\n"
       "  - task: QosQueue\n    enable: true\n    cronExpression: \"0 */5 * * *\"\n",
       {"INFO QosLimit Task started successfully with cron expression: @every 1h",
        "ERROR QosQueue Task failed to add cron job: expected exactly 6 fields, found 5: [0 */5 * * *]",
        "ERROR Failed to start tasks:  failed to start task QosQueue: expected exactly 6 fields, found 5: "
        "[0 */5 * * *]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRoot root;
    root.WriteConfig(std::string(kCredentials) + "cronTask:\n" + c.entries);
    Subprocess agent(kAgent, {}, root.Bin());
    EXPECT_EQ(ExitCode(agent.Wait()), 1);
    // Compares the whole log in order. In the last case the good entry's start line comes first,
    // yet the later bad entry still fails the whole start.
    EXPECT_THAT(LogMessages(root.MainLog()), ElementsAreArray(c.log));
  }
}

TEST(Startup, StopSignalsGiveTheStopLinesInOrder) {
  struct Case {
    int signo;
    const char* name;
  };
  for (const Case& c : {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}}) {
    SCOPED_TRACE(c.name);
    AgentRoot root;
    // No cronTask: only the cleanup job runs. A misspelt key is ignored.
    root.WriteConfig(std::string(kCredentials) + "  kg_group: kg-1\n");
    Subprocess agent(kAgent, {}, root.Bin());
    // A signal sent before the handlers are in place would kill the process by default action and
    // leave no stop lines. The Running test ends the wait early if the agent has already died,
    // which the next assertion then reports.
    ASSERT_TRUE(WaitUntil([&] { return agent.Catches({SIGINT, SIGTERM}) || !agent.Running(); }))
        << "the agent never subscribed to its stop signals";
    ASSERT_TRUE(agent.Running()) << DescribeStatus(agent.Wait(0ms));
    agent.Signal(c.signo);
    EXPECT_EQ(ExitCode(agent.Wait()), 0);
    // The full list also shows that the cleanup job is stopped before the manager, and that
    // nothing else was logged.
    EXPECT_THAT(
        LogMessages(root.MainLog()),
        ElementsAre("INFO Clear Logs Task started successfully with cron expression: 0 0 0 * * *",
                    "INFO Received signal:  " + std::string(c.name) + ", shutting down...",
                    "INFO Clear Logs Task stopped gracefully", "INFO TaskManager stopped",
                    "INFO Application exited"));
    EXPECT_EQ(agent.Stderr(), "");
  }
}

// A firing past its deadline is posting its alert to a robot that does not
// answer; the stop waits for it, and a second signal meanwhile changes nothing.
TEST(Startup, SecondSignalDuringStopChangesNothing) {
  GateHttpServer robot;
  AgentRoot root;
  // With a firing every second and a one-second taskTimeout, a body that runs long soon passes its
  // deadline and sends the alert to the robot's URL.
  root.WriteConfig(
      std::string(kCredentials) +
      "  kgGroup: kg-1\n"
      "cronTask:\n  - task: QosQueue\n    enable: true\n    cronExpression: \"* * * * * *\"\n"
      "    taskTimeout: 1\n"
      "dingTalk:\n  dingTalkAccessToken: token\n  dingTalkSign: secret\n"
      "  webhookUrl: " +
      robot.Url() + "/robot/send\n");
  Subprocess agent(kAgentWithTestBodies, {"600000"}, root.Bin());
  // Once the robot has a request, the alert is in flight and unanswered, so the stop that follows
  // has something to wait for.
  ASSERT_TRUE(robot.WaitRequests(1)) << DescribeStatus(agent.Wait(0ms)) << "\n" << root.MainLog();
  ASSERT_TRUE(WaitUntil([&] { return agent.Catches({SIGINT, SIGTERM}); }));

  agent.Signal(SIGTERM);
  // Two signals pending together may be delivered in either order. Waiting for the log line makes
  // sure SIGTERM is being handled before SIGINT is sent.
  ASSERT_TRUE(
      WaitUntil([&] { return root.MainLog().find("Received signal") != std::string::npos; }));
  agent.Signal(SIGINT);
  // Still held by the unanswered alert: neither ended nor shortened.
  EXPECT_FALSE(agent.Wait(500ms)) << DescribeStatus(agent.Wait(0ms));
  EXPECT_EQ(root.MainLog().find("TaskManager stopped"), std::string::npos);

  // Lets the robot answer, which frees the held firing and lets the stop finish.
  robot.Open();
  EXPECT_EQ(ExitCode(agent.Wait()), 0);
  std::vector<std::string> log = LogMessages(root.MainLog());
  auto count = [&](const std::string& m) { return std::count(log.begin(), log.end(), m); };
  EXPECT_EQ(count("INFO Received signal:  terminated, shutting down..."), 1);
  EXPECT_EQ(count("INFO Received signal:  interrupt, shutting down..."), 0);
  // At least one, because the task fires every second and more than one firing may time out before
  // the stop.
  EXPECT_GE(count("ERROR executeQosQueue execute timeout (over 1), force stop"), 1);
  ASSERT_GE(log.size(), 4u);
  // Only the tail is compared exactly, since the number of lines before it varies with timing. The
  // size check above keeps end() - 2 within the vector.
  EXPECT_THAT(std::vector<std::string>(log.end() - 2, log.end()),
              ElementsAre("INFO TaskManager stopped", "INFO Application exited"));
  auto at = [&](const std::string& m) {
    return std::find(log.begin(), log.end(), m) - log.begin();
  };
  EXPECT_LT(at("INFO Received signal:  terminated, shutting down..."),
            at("INFO QosQueue Task stopped gracefully"));
  // The task has to report its stop before the manager does, so the manager waited for the held
  // firing.
  EXPECT_LT(at("INFO QosQueue Task stopped gracefully"), at("INFO TaskManager stopped"));
}

}  // namespace
}  // namespace qos::testing
