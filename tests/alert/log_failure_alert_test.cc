// The "log write failed" alert: its hourly gate, and the alert it posts to
// central-sim's robot sink.
#include "alert/log_failure_alert.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "alert/dingtalk.h"
#include "central-sim/central_sim.h"
#include "support/temp_root.h"

namespace qos {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Every file of dir, one after another.
std::string LogText(const std::string& dir) {
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(dir)) all += testing::ReadFile(e.path());
  return all;
}

TEST(AlertGate, PassesOnceAPeriod) {
  AlertGate gate(1h);
  const steady_clock::time_point t0(10h);
  struct Step {
    std::chrono::minutes at;
    bool passes;
  };
  const Step steps[] = {{0min, true},    {1min, false},  {59min, false}, {60min, true},
                        {119min, false}, {120min, true}, {500min, true}};
  for (const Step& s : steps) EXPECT_EQ(gate.Pass(t0 + s.at), s.passes) << s.at.count() << " min";
}

TEST(LogWriteFailureAlert, PostsOneAlertForManyFailures) {
  testing::TempDir logs;
  InstallStd(new Logger(Level::kInfo, logs.path(), "main"));
  centralsim::CentralSim sim(centralsim::Options{.robot_token = "tok", .robot_secret = "SECx"});
  std::string err;
  ASSERT_TRUE(sim.Start(&err)) << err;
  static Config conf;  // read by the detached sender: lives until the process ends
  conf.ding_talk = DingTalk{"tok", "SECx", sim.robot_url()};
  conf.netconf_user_config.kg_group = "kg-7";

  LogWriteFailureHandler handler = LogWriteFailureAlert(conf);
  handler("main", Error("write /x/main_20250305.log: No space left on device"));
  handler("queueTask", Error("open /x/queueTask_20250305.log: No such file or directory"));
  ASSERT_TRUE(sim.WaitForAlerts(1, 20s));
  // The sender's last act is its log line: after it no thread is left behind.
  ASSERT_TRUE(testing::WaitUntil([&] {
    return LogText(logs.path()).find("send dingtalk notification successfully") !=
           std::string::npos;
  })) << LogText(logs.path());
  EXPECT_FALSE(sim.WaitForAlerts(2, 300ms)) << "a second alert within the hour";
  auto alerts = sim.alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].title, "Qos任务中心");
  EXPECT_EQ(alerts[0].text,
            "### 【kg-7 服务通知】\n\n**告警模块**: \nlog write failed\n\n**故障节点**: \n"
            "<font color=\"#FF0000\">" +
                GetHostName() +
                "</font>\n\n**交换机 IP**: \n\n\n"
                "**故障原因**: \nmain: write /x/main_20250305.log: No space left on device");
}

}  // namespace
}  // namespace qos
