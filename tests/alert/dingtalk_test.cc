// DingTalk alerts against central-sim's robot sink, which checks timestamp and
// signature like the real robot; outcomes are read back from the main log.
// With the sink's limit on, floods of alerts on a clock the agent's pacing and
// the sink share, so the robot's minute and ten minutes pass at once.
#include "alert/dingtalk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "base/metrics_hooks.h"
#include "central-sim/central_sim.h"
#include "http/client.h"
#include "log/logger.h"
#include "support/null_sink.h"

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

class DingTalkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fs::create_directories(LogDir()); }
  static void TearDownTestSuite() { fs::remove_all(LogDir()); }
  void SetUp() override {
    ASSERT_TRUE(sim_.Start(&err_)) << err_;
    conf_.ding_talk = DingTalk{kToken, kSecret, sim_.robot_url()};
    log_start_ = ReadLog().size();
  }
  void TearDown() override { SetHttpTimeoutForTesting(30s); }
  // Log lines written since the test began.
  std::string NewLog() const { return ReadLog().substr(log_start_); }
  // Waits (bounded) for a line written by another thread since the log had
  // `from` bytes (by default: since the test began).
  bool WaitUntilLogged(const std::string& line, std::optional<size_t> from = std::nullopt) const {
    auto logged = [&] {
      return ReadLog().find(line, from.value_or(log_start_)) != std::string::npos;
    };
    for (int i = 0; i < 1000 && !logged(); ++i) std::this_thread::sleep_for(10ms);
    return logged();
  }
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

// Threads of this process with the given name.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string got;
    n += std::getline(comm, got) && got == name;
  }
  return n;
}

// Counts the alert results reported; nothing else.
class AlertCounts final : public testing::NullSink {
 public:
  void Alert(metrics::AlertResult r) override { ++counts_[static_cast<int>(r)]; }
  int64_t Of(metrics::AlertResult r) const { return counts_[static_cast<int>(r)]; }
  void Reset() {
    for (auto& c : counts_) c = 0;
  }

 private:
  std::atomic<int64_t> counts_[5] = {};
};

class PacedDingTalkTest : public DingTalkTest {
 protected:
  void SetUp() override {
    DingTalkTest::SetUp();
    Fresh(10min);
    metrics::Install(&counts_);
  }
  // Nothing sent, merged or counted yet; the robot blocks for robot_block.
  void Fresh(std::chrono::minutes robot_block) {
    SetAlertPacingForTesting({.window = 60s, .hold = 10min}, [this] { return Now(); });
    sim_.SetRobotRateLimit(
        {.max_per_window = 20, .block = robot_block, .now = [this] { return Now(); }});
    sim_.ClearRecords();
    counts_.Reset();
  }
  void TearDown() override {
    metrics::Install(nullptr);
    SetAlertPacingForTesting({}, [] { return std::chrono::steady_clock::now(); });
    DingTalkTest::TearDown();
  }
  std::chrono::steady_clock::time_point Now() const {
    return std::chrono::steady_clock::time_point() + 1000h + offset_.load();
  }
  // Moves the shared clock and lets the summary thread see it.
  void Advance(std::chrono::milliseconds d) {
    offset_ = offset_.load() + d;
    WakeAlertPacingForTesting();
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // The " × N" counts of a summary's rows and its "… K more …, M alerts" line.
  static int64_t CountedIn(const std::string& text) {
    int64_t n = 0;
    static const std::regex kRow(R"((?:× (\d+):|, (\d+) alerts$))");
    for (std::sregex_iterator it(text.begin(), text.end(), kRow), end; it != end; ++it)
      n += std::stoll((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
    return n;
  }

  std::atomic<std::chrono::milliseconds> offset_{0ms};
  AlertCounts counts_;
};

// 200 alerts at once from four threads: the first 20 go as they come, the
// other 180 return at once, merged, and one summary that counts them goes when
// the first message leaves the robot's minute. The sink never says too fast.
TEST_F(PacedDingTalkTest, AFloodSendsTheLimitThenOneSummaryOfTheRest) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i)
        SendDingTalkNotificationFormat(conf_, "Qos队列任务", "SetQosDsQueue Task Init NetConf",
                                       "kg1", Strf("127.0.%d.%d", t + 1, i + 1),
                                       "dial tcp: connection refused");
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(sim_.WaitForAlerts(21, 300ms)) << "nothing more within the minute";
  auto alerts = sim_.alerts();
  ASSERT_EQ(alerts.size(), 20u);
  for (const auto& a : alerts) EXPECT_EQ(a.errcode, 0) << a.errmsg;
  std::string log = NewLog();
  EXPECT_EQ(Count(log, Line("INFO", "send dingtalk notification successfully")), 20u) << log;
  EXPECT_EQ(Count(log, Line("INFO", "dingtalk notification merged into the next summary")), 180u);

  EXPECT_EQ(ThreadsNamed("qos-alerts"), 1) << "the summary's thread waits";
  Advance(59999ms);
  EXPECT_FALSE(sim_.WaitForAlerts(21, 300ms));
  Advance(1ms);
  ASSERT_TRUE(sim_.WaitForAlerts(21, 10s));
  const centralsim::Alert summary = sim_.alerts().back();
  EXPECT_EQ(summary.errcode, 0) << summary.errmsg;
  EXPECT_EQ(summary.title, "Qos任务中心");
  const std::string head =
      "### 【kg1 服务通知】\n\n**告警模块**: \nalert summary\n\n**故障节点**: \n"
      "<font color=\"#FF0000\">" +
      GetHostName() +
      "</font>\n\n**交换机 IP**: \n\n\n**故障原因**: \n"
      "180 more alerts in the last minute, past the robot's 20 a minute:\n\n"
      "- SetQosDsQueue Task Init NetConf · 127.0.";
  EXPECT_EQ(summary.text.substr(0, head.size()), head) << summary.text;
  EXPECT_EQ(CountedIn(summary.text), 180) << summary.text;
  EXPECT_TRUE(summary.text.ends_with("\n- … 160 more module and switch pairs, 160 alerts"));
  ASSERT_TRUE(WaitUntilLogged(Line("INFO", "send dingtalk summary of 180 alerts successfully")));
  EXPECT_EQ(counts_.Of(metrics::AlertResult::kSent), 21);
  EXPECT_EQ(counts_.Of(metrics::AlertResult::kMerged), 180);
  EXPECT_EQ(counts_.Of(metrics::AlertResult::kFailed), 0);
  for (int i = 0; i < 500 && ThreadsNamed("qos-alerts") > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ThreadsNamed("qos-alerts"), 0) << "nothing waits: the thread ends";
}

// A robot that refuses past 20 while the agent allows 30: the 21st is
// refused as sent too fast and everything after it waits out the hold,
// merged; a summary refused again (the robot's block outlasting the hold)
// waits another one.
TEST_F(PacedDingTalkTest, SendTooFastHoldsEveryAlertThenOneSummary) {
  struct Case {
    std::chrono::minutes robot_block;
    int holds;  // the agent's holds before the summary gets through
  };
  const Case cases[] = {{10min, 1}, {15min, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.robot_block.count());
    Fresh(c.robot_block);
    conf_.ding_talk.max_per_minute = 30;
    const size_t before = ReadLog().size();
    for (int i = 0; i < 30; ++i)
      SendDingTalkNotificationFormat(conf_, "t", "m", "kg1", Strf("10.0.0.%d", i + 1), "e");
    ASSERT_EQ(sim_.alerts().size(), 21u);
    EXPECT_EQ(sim_.alerts()[20].errcode, 130101);
    const std::string log = ReadLog().substr(before);
    EXPECT_NE(log.find(Line("ERROR",
                            "failed to send dingtalk notification: dingtalk robot refused the "
                            "message: errcode 130101, errmsg send too fast, exceed 20 times per "
                            "minute")),
              std::string::npos)
        << log;
    EXPECT_EQ(Count(log, Line("ERROR",
                              "dingtalk robot refuses messages sent too fast; alerts are held for "
                              "600 s, then sent as one summary")),
              1u);
    EXPECT_EQ(Count(log, Line("INFO", "dingtalk notification merged into the next summary")), 9u);

    for (int hold = 1; hold <= c.holds; ++hold) {
      SCOPED_TRACE(hold);
      const size_t seen = sim_.alerts().size();
      Advance(10min - 1ms);
      EXPECT_FALSE(sim_.WaitForAlerts(seen + 1, 300ms));
      Advance(1ms);
      ASSERT_TRUE(sim_.WaitForAlerts(seen + 1, 10s));
      // A refused summary: the next hold counts from when the agent read the answer.
      if (hold < c.holds) {
        ASSERT_TRUE(WaitUntilLogged(
            Line("ERROR",
                 "failed to send dingtalk summary of 10 alerts: dingtalk robot refused the "
                 "message: errcode 130101, errmsg send too fast, exceed 20 times per minute"),
            before));
      }
    }
    const centralsim::Alert summary = sim_.alerts().back();
    EXPECT_EQ(summary.errcode, 0) << summary.errmsg;
    EXPECT_EQ(sim_.alerts().size(), 20u + c.holds + 1);
    EXPECT_NE(summary.text.find(Strf("**故障原因**: \n10 more alerts in the last %d minutes, held "
                                     "while the robot refused messages as sent too fast (errcode "
                                     "130101):\n\n- m · 10.0.0.21 × 1: e\n- m · 10.0.0.22 × 1: e\n",
                                     10 * c.holds)),
              std::string::npos)
        << summary.text;
    EXPECT_EQ(CountedIn(summary.text), 10);
    ASSERT_TRUE(
        WaitUntilLogged(Line("INFO", "send dingtalk summary of 10 alerts successfully"), before));
    EXPECT_EQ(counts_.Of(metrics::AlertResult::kThrottled), c.holds);
    EXPECT_EQ(counts_.Of(metrics::AlertResult::kMerged), 9);
    EXPECT_EQ(counts_.Of(metrics::AlertResult::kSent), 21);
  }
}

}  // namespace
}  // namespace qos
