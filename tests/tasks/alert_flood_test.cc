// One QosQueue firing over 200 switches that all refuse the connection, against
// a robot sink that refuses past 20 messages a minute as the real one does: 20
// alerts as they come, then one summary counting the other 180. The pacing and
// the sink's limit read one clock of the test's, so the robot's minute passes
// when the test moves it rather than in a minute.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "alert/dingtalk.h"
#include "api/records.h"
#include "base/strf.h"
#include "support/task_env.h"

namespace qos {
namespace {

using namespace std::chrono_literals;
using testing::TaskEnv;
using json = nlohmann::json;

TEST(AlertFlood, TwoHundredFailingSwitchesSendTwentyAlertsThenOneSummaryOfTheRest) {
  std::atomic<std::chrono::milliseconds> offset{0ms};
  auto now = [&offset] { return std::chrono::steady_clock::time_point() + 1000h + offset.load(); };
  SetAlertPacingForTesting({.window = 60s, .hold = 10min}, now);
  TaskEnv env(1);
  env.central().SetRobotRateLimit({.max_per_window = 20, .now = now});

  json switches = json::array();
  for (int i = 1; i <= 200; ++i)
    switches.push_back({{"swip", Strf("127.0.1.%d", i)},
                        {"switch_name", Strf("sw-%d", i)},
                        {"switch_type", "access"},
                        {"interfaces", {{{"name", "10GE1/0/1"}, {"ds", "ds1"}}}}});
  env.AnswerData(kPathGetInterfaceDs,
                 {{"kg_group", testing::kTestKgGroup}, {"switches", switches}});
  EXPECT_FALSE(env.Fire("QosQueue", env.Deadline(120s)));

  // The firing's minute: the first 20 switches' alerts, each accepted.
  std::vector<std::string> alerts = env.Alerts();
  ASSERT_EQ(alerts.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(
        alerts[i].rfind(
            Strf("Qos队列任务|kg-test|SetQosDsQueue Task Init NetConf|127.0.1.%d|", i + 1), 0),
        0u)
        << alerts[i];
    EXPECT_EQ(env.central().alerts()[i].errcode, 0) << env.central().alerts()[i].errmsg;
  }
  auto main = env.Log("main");
  EXPECT_EQ(std::count(main.begin(), main.end(), "INFO send dingtalk notification successfully"),
            20);
  EXPECT_EQ(std::count(main.begin(), main.end(),
                       "INFO dingtalk notification merged into the next summary"),
            180);
  EXPECT_FALSE(env.central().WaitForAlerts(21, 300ms));

  offset = offset.load() + 60s;
  WakeAlertPacingForTesting();
  ASSERT_TRUE(env.central().WaitForAlerts(21, 10s));
  const centralsim::Alert summary = env.central().alerts().back();
  EXPECT_EQ(summary.errcode, 0) << summary.errmsg;
  alerts = env.Alerts();
  ASSERT_EQ(alerts.size(), 21u);
  const std::string& s = alerts.back();
  EXPECT_EQ(s.rfind("Qos任务中心|kg-test|alert summary||180 more alerts in the last minute, past "
                    "the robot's 20 a minute:\n\n- SetQosDsQueue Task Init NetConf · 127.0.1.21 "
                    "× 1: ",
                    0),
            0u)
      << s;
  EXPECT_TRUE(s.ends_with("\n- … 160 more module and switch pairs, 160 alerts")) << s;
  // Every switch counted once: 20 alone, 180 in the summary.
  int64_t counted = 20;
  static const std::regex kCount(R"((?:× (\d+):|, (\d+) alerts$))");
  for (std::sregex_iterator it(s.begin(), s.end(), kCount), end; it != end; ++it)
    counted += std::stoll((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
  EXPECT_EQ(counted, 200);
  for (int i = 21; i <= 40; ++i)
    EXPECT_NE(s.find(Strf("\n- SetQosDsQueue Task Init NetConf · 127.0.1.%d × 1: ", i)),
              std::string::npos)
        << i;
}

}  // namespace
}  // namespace qos
