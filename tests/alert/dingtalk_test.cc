// DingTalk alerts against central-sim's robot sink, which checks timestamp and
// signature like the real robot; outcomes are read back from the main log.
#include "alert/dingtalk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "central-sim/central_sim.h"
#include "http/client.h"
#include "log/logger.h"

namespace qos {
namespace {

using centralsim::Answer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kToken[] = "tok+en/=&x";  // escaping shows: unescaped it would not arrive intact
constexpr char kSecret[] = "SECtest8";

// The main log goes to a directory of this test binary's own.
const fs::path& LogDir() {
  // The first call creates the directory and installs the logger; later calls only return the
  // path. The process id keeps runs that overlap apart.
  static const fs::path kDir = [] {
    fs::path d = fs::temp_directory_path() / ("dingtalk_test_" + std::to_string(getpid()));
    fs::create_directories(d);
    InstallStd(new Logger(Level::kInfo, d.string(), "main"));
    return d;
  }();
  return kDir;
}

// Joins all files in the directory. Tests take offsets into this text to find new lines, which
// works as long as the log only grows at its end.
std::string ReadLog() {
  std::string all;
  for (const auto& e : fs::directory_iterator(LogDir())) {
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

// Each test gets its own simulator and a configuration pointing at it, but the suite shares one
// log. SetUp therefore notes the log's length, and NewLog returns only what follows.
class DingTalkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LogDir(); }
  static void TearDownTestSuite() { fs::remove_all(LogDir()); }
  void SetUp() override {
    ASSERT_TRUE(sim_.Start(&err_)) << err_;
    conf_.ding_talk = DingTalk{kToken, kSecret, sim_.robot_url()};
    log_start_ = ReadLog().size();
  }
  // Undoes the short time-out a test may have set, so it cannot leak into the next one.
  void TearDown() override { SetHttpTimeoutForTesting(30s); }
  // Log lines written since the test began.
  std::string NewLog() const { return ReadLog().substr(log_start_); }
  // Starts at the bracket that closes whatever stands before the level, so the varying start of a
  // line is left out. The newline at the end means the message must match up to its last
  // character.
  static std::string Line(const std::string& level, const std::string& msg) {
    return "] [" + level + "] " + msg + "\n";
  }

  centralsim::CentralSim sim_{centralsim::Options{.robot_token = kToken, .robot_secret = kSecret}};
  Config conf_;
  std::string err_;
  size_t log_start_ = 0;
};

TEST(GenerateSign, MatchesTheOpensslVectorAndIsQueryEscaped) {
  // printf '1700000000123\nSECtest8' | openssl dgst -sha256 -hmac SECtest8 -binary | base64
  //   -> Tz+k3nnOj4etz36nHSU0ql9/nv+Fe+TbCOk7kGhmlDQ=
  auto sign = GenerateSign("1700000000123", "SECtest8");
  ASSERT_TRUE(sign);
  // The +, / and = of the Base64 text become %2B, %2F and %3D. Left raw, a plus in a query is
  // commonly read as a space.
  EXPECT_EQ(*sign, "Tz%2Bk3nnOj4etz36nHSU0ql9%2Fnv%2BFe%2BTbCOk7kGhmlDQ%3D");
  // Holds the simulator's own signing to the same outside vector, so the two sides cannot merely
  // agree on a shared mistake.
  EXPECT_EQ(centralsim::RobotSign("1700000000123", "SECtest8"),
            "Tz+k3nnOj4etz36nHSU0ql9/nv+Fe+TbCOk7kGhmlDQ=");
}

TEST(GetHostName, IsTheKernelsName) {
  // Zeroed and offered one byte short, so the name is terminated even if it is cut off.
  char buf[256] = {0};
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(GetHostName(), buf);
}

TEST_F(DingTalkTest, SignedMarkdownAlertReachesTheRobot) {
  struct Case {
    std::string switch_ip;
    std::string ip_lines;  // what stands between the IP label and the next label
  };
  // The text puts one newline before the IP and two after it. An empty IP therefore leaves three
  // in a row, and the label still appears.
  const Case cases[] = {{"", "\n\n\n"}, {"10.0.0.7", "\n10.0.0.7\n\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.switch_ip);
    // Drops what the previous case recorded, so the counts of one below hold for each pass.
    sim_.ClearRecords();
    SendDingTalkNotificationFormat(conf_, "Qos任务中心", "QosQueue 任务超时", "kg1", c.switch_ip,
                                   "over 30s");
    auto alerts = sim_.alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].errcode, 0) << alerts[0].errmsg;
    EXPECT_EQ(alerts[0].access_token, kToken);
    EXPECT_EQ(alerts[0].msgtype, "markdown");
    EXPECT_EQ(alerts[0].title, "Qos任务中心");
    EXPECT_EQ(alerts[0].text,
              "### 【kg1 服务通知】\n\n**告警模块**: \nQosQueue 任务超时\n\n**故障节点**: \n"
              "<font color=\"#FF0000\">" +
                  GetHostName() + "</font>\n\n**交换机 IP**: " + c.ip_lines +
                  "**故障原因**: \nover 30s");

    auto reqs = sim_.RequestsTo("/robot/send");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    std::smatch m;
    // The token must arrive percent-encoded and the timestamp with 13 digits, which is
    // milliseconds. A SHA-256 digest of 32 bytes makes 44 Base64 characters, and escaping can only
    // lengthen that, hence the minimum of 44.
    ASSERT_TRUE(std::regex_match(
        reqs[0].target, m,
        std::regex(
            R"(/robot/send\?access_token=tok%2Ben%2F%3D%26x&timestamp=(\d{13})&sign=([A-Za-z0-9%]{44,}))")))
        << reqs[0].target;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    EXPECT_LE(std::llabs(now - std::stoll(m[1])), 60000);
    // Signs again with the timestamp taken from the request, which proves that the signature
    // belongs to the time sent with it.
    EXPECT_EQ(m[2].str(), *GenerateSign(m[1], kSecret));
  }
  const std::string log = NewLog();
  EXPECT_NE(log.find(Line("INFO", "send dingtalk notification successfully")), std::string::npos)
      << log;
  // The raw and the escaped token both begin with these letters, so one search covers both forms.
  EXPECT_EQ(log.find("tok"), std::string::npos);
  EXPECT_EQ(log.find(kSecret), std::string::npos);
}

// Each row makes the robot answer differently and expects exactly one log line from the send. The
// last row shows that a JSON reply with neither code member counts as success.
TEST_F(DingTalkTest, FailuresAreLoggedNeverReturned) {
  struct Case {
    const char* name;
    std::optional<Answer> robot;  // nullopt: the sink's own checks
    std::string sim_secret;
    std::string logged;  // expected line (prefix of its message)
  };
  auto slow = Answer::Raw(200, R"({"errcode":0,"errmsg":"ok"})", "application/json");
  // Ten times the 500 ms limit set for this row below, so the client gives up well before the
  // answer comes.
  slow.delay = 5s;
  const Case cases[] = {
      {"wrong secret", std::nullopt, "SECother",
       Line(
           "ERROR",
           "failed to send dingtalk notification: dingtalk robot refused the message: errcode 310000, "
           "errmsg sign not match")},
      {"not JSON", Answer::Raw(502, "<html>bad gateway</html>"), kSecret,
       "] [ERROR] failed to send dingtalk notification: 解析JSON响应失败:  [json.exception.parse_error"},
      {"code member", Answer::Envelope(5, "busy"), kSecret,
       Line("ERROR", "failed to send dingtalk notification: API请求失败: busy")},
      {"no answer in time", slow, kSecret,
       "] [ERROR] failed to send dingtalk notification: 发送HTTP请求失败: "},
      {"neither code nor errcode", Answer::Raw(200, R"({"errmsg":"whatever"})", "application/json"),
       kSecret, Line("INFO", "send dingtalk notification successfully")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the delayed answer gets the short limit. The first test guards the row without a canned
    // answer, whose optional must not be dereferenced.
    SetHttpTimeoutForTesting(c.robot && c.robot->delay > 0ms ? 500ms : 30s);
    const size_t before = ReadLog().size();
    // Changes the simulator's side only. conf_ keeps signing with kSecret, so the first row's
    // signature does not match.
    sim_.SetRobotSecret(c.sim_secret);
    if (c.robot) sim_.SetAnswer("/robot/send", *c.robot);
    SendDingTalkNotificationFormat(conf_, "t", "m", "kg1", "", "e");
    const std::string log = ReadLog().substr(before);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
  EXPECT_EQ(NewLog().find("tok"), std::string::npos);
}

// The robot never moves: a redirect, even to the robot's own path, is an error
// naming the target without the query (token and signature stay out of the log).
TEST_F(DingTalkTest, RedirectsAreNotFollowed) {
  // The webhook points at a path that answers with a redirect, so any request reaching /robot/send
  // would show that it had been followed.
  const std::string moved = sim_.base_url() + "/moved/send";
  conf_.ding_talk.webhook_url = moved;
  // The first target is an absolute URL. The second is only a query, which resolves against the
  // request's own URL, and the log must then show that URL with the query removed.
  const std::pair<std::string, std::string> cases[] = {{sim_.robot_url(), sim_.robot_url()},
                                                       {"?again=1", moved}};
  for (const auto& [location, shown] : cases) {
    SCOPED_TRACE(location);
    sim_.SetAnswer("/moved/send", Answer::Redirect(location, 307));
    const size_t before = ReadLog().size();
    SendDingTalkNotificationFormat(conf_, "t", "m", "kg1", "", "e");
    const std::string log = ReadLog().substr(before);
    // Cuts everything up to the first closing bracket and compares the rest whole, so a second log
    // line would fail the test too.
    EXPECT_EQ(
        log.substr(log.find("] ") + 2),
        "[ERROR] failed to send dingtalk notification: 发送HTTP请求失败: redirect not followed: 307 to " +
            shown + " (this request follows no redirect)\n");
  }
  // One request for each case, with no retry.
  EXPECT_EQ(sim_.RequestsTo("/moved/send").size(), 2u);
  EXPECT_TRUE(sim_.RequestsTo("/robot/send").empty());
  EXPECT_EQ(NewLog().find("tok"), std::string::npos);
}

// Tries a missing secret, a missing token, and both missing along with the URL. Each gives the
// same message.
TEST_F(DingTalkTest, MissingTokenOrSecretSkipsTheRequest) {
  const DingTalk cases[] = {
      {kToken, "", sim_.robot_url()}, {"", kSecret, sim_.robot_url()}, {"", "", ""}};
  for (const auto& dt : cases) {
    conf_.ding_talk = dt;
    const size_t before = ReadLog().size();
    SendDingTalkNotificationFormat(conf_, "t", "m", "kg1", "", "e");
    const std::string log = ReadLog().substr(before);
    EXPECT_EQ(log.substr(log.find("] ") + 2),
              "[ERROR] DingTalk access_token is not configured, skip notification\n");
  }
  // The records are not cleared between cases, so this covers all three sends.
  EXPECT_TRUE(sim_.requests().empty());
}

}  // namespace
}  // namespace qos
