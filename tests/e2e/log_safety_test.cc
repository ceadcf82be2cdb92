// The built agent's logs against hostile values and a full disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "api/records.h"
#include "central-sim/central_sim.h"
#include "support/subprocess.h"
#include "support/temp_root.h"

namespace qos::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kAgent = std::string(QOS_BINARY_DIR) + "/qos-agent";

// Gives the day in local time as eight digits, for example 20300105, the form used in the agent's
// log file names. The child inherits the test's time zone, so both agree on the day.
std::string LocalDay(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[16];
  std::strftime(b, sizeof b, "%Y%m%d", &tm);
  return b;
}

void Stop(Subprocess& agent) {
  // Waits for the handler, since an early SIGTERM would kill the agent by default action. It also
  // stops waiting if the agent has died, and the status check below then tells the story.
  ASSERT_TRUE(WaitUntil([&] { return agent.Catches({SIGTERM}) || !agent.Running(); }));
  agent.Signal(SIGTERM);
  EXPECT_EQ(DescribeStatus(agent.Wait()), "exit 0") << agent.Stderr();
}

TEST(LogSafety, AServerValueWithANewlineForgesNoLine) {
  centralsim::CentralSim central{centralsim::Options{}};
  std::string err;
  ASSERT_TRUE(central.Start(&err)) << err;
  // The interface name carries a real line break followed by text shaped like a log line. Written
  // out raw, it would read as an entry of its own.
  central.SetAnswer(
      kPathGetInterfaceDs,
      centralsim::Answer::Envelope(
          0, "success",
          nlohmann::json{{"kg_group", "kg-1"},
                         {"switches",
                          {{{"swip", "127.0.0.250"},
                            {"interfaces",
                             {{{"name", "GE1/0/1\n[2099-01-01 00:00:00] [INFO] forged"},
                               {"ds", "ds-gold"}}}}}}}}));
  AgentRoot root;
  root.WriteConfig(
      "netconfUserConfig:\n  username: admin\n  password: secret\n  kgGroup: kg-1\n"
      "cronTask:\n  - {enable: true, task: QosQueue, cronExpression: '* * * * * *', taskTimeout: "
      "20}\n"
      "switchQosServer:\n  url: " +
      central.base_url() + "\n");
  Subprocess agent(kAgent, {}, root.Bin());
  // The ending line closes the firing, so by then whatever it logs about the interface has been
  // written.
  ASSERT_TRUE(WaitUntil([&] {
    return root.Log("queueTask").find("SetQosDsQueue Task ending") != std::string::npos;
  })) << root.Log("queueTask")
      << agent.Stderr();
  Stop(agent);

  const std::string log = root.Log("queueTask");
  // In the source, \\n stands for a backslash and the letter n. The log must contain those two
  // characters where the value had a line break.
  EXPECT_NE(log.find("GE1/0/1\\n[2099-01-01 00:00:00] [INFO] forged"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n[2099"), std::string::npos) << log;
  // The same check through the log parser: a broken line would have shown up as a separate
  // message.
  for (const std::string& m : LogMessages(log)) EXPECT_NE(m, "INFO forged");
}

// The main log is a link to /dev/full: every line fails with ENOSPC.
TEST(LogSafety, AFullMainLogIsToldOnceAndAlerted) {
  // The simulator's token and secret match the dingTalk settings written below, so the alert can
  // be accepted with errcode 0.
  centralsim::CentralSim central(centralsim::Options{.robot_token = "tok", .robot_secret = "SECx"});
  std::string err;
  ASSERT_TRUE(central.Start(&err)) << err;
  AgentRoot root;
  // The directory and links must exist before the agent starts, so that its first open of the main
  // log already lands on /dev/full.
  fs::create_directories(root.Logs());
  const std::time_t now = std::time(nullptr);
  const std::string day = LocalDay(now);
  for (const std::string& d : {day, LocalDay(now + 86400)})  // in case midnight passes
    fs::create_symlink("/dev/full", root.Logs() + "/main_" + d + ".log");
  root.WriteConfig(
      "netconfUserConfig:\n  username: admin\n  password: secret\n  kgGroup: kg-1\n"
      "dingTalk:\n  dingTalkAccessToken: tok\n  dingTalkSign: SECx\n"
      "  webhookUrl: " +
      central.robot_url() + "\n");
  Subprocess agent(kAgent, {}, root.Bin());
  ASSERT_TRUE(central.WaitForAlerts(1, 20s)) << agent.Stderr();
  Stop(agent);

  auto alerts = central.alerts();
  // Exactly one, although several main log lines are lost during the run.
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].errcode, 0) << alerts[0].errmsg;
  EXPECT_NE(alerts[0].text.find("log write failed"), std::string::npos) << alerts[0].text;
  // The same cause text is expected at the end of the alert and on stderr, so it is built once,
  // with the path and the system's wording for ENOSPC.
  const std::string cause =
      "main: write " + root.Logs() + "/main_" + day + ".log: No space left on device";
  EXPECT_TRUE(alerts[0].text.ends_with(cause)) << alerts[0].text;
  // Many lost lines (start, alert outcome, stop), one notice.
  EXPECT_EQ(agent.Stderr(), "log write failed for " + cause + "\n");
}

}  // namespace
}  // namespace qos::testing
