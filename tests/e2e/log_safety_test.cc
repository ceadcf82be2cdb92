// The built agent's logs against hostile values and a full disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "api/records.h"
#include "central-sim/central_sim.h"
#include "support/subprocess.h"
#include "support/temp_root.h"
#include "support/time_zone.h"

namespace qos::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kAgent = std::string(QOS_BINARY_DIR) + "/qos-agent";

// The day as it stands in a log file's name, such as 20200101, in the local time zone that the
// agent inherits from this process.
std::string LocalDay(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[16];
  std::strftime(b, sizeof b, "%Y%m%d", &tm);
  return b;
}

// Waits for the SIGTERM handler first: a signal sent before it is installed would kill the agent
// by default, and the status would not be exit 0. An agent that has died also ends the wait, and
// its status is then reported.
void Stop(Subprocess& agent) {
  ASSERT_TRUE(WaitUntil([&] { return agent.Catches({SIGTERM}) || !agent.Running(); }));
  agent.Signal(SIGTERM);
  EXPECT_EQ(DescribeStatus(agent.Wait()), "exit 0") << agent.Stderr();
}

TEST(LogSafety, AServerValueWithANewlineForgesNoLine) {
  centralsim::CentralSim central{centralsim::Options{}};
  std::string err;
  ASSERT_TRUE(central.Start(&err)) << err;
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
  ASSERT_TRUE(WaitUntil([&] {
    return root.Log("queueTask").find("SetQosDsQueue Task ending") != std::string::npos;
  })) << root.Log("queueTask")
      << agent.Stderr();
  Stop(agent);

  const std::string log = root.Log("queueTask");
  // The name must be there with its newline turned into a backslash and an n. Without this check,
  // the two below would also pass on a log that does not mention the name.
  EXPECT_NE(log.find("GE1/0/1\\n[2099-01-01 00:00:00] [INFO] forged"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n[2099"), std::string::npos) << log;
  for (const std::string& m : LogMessages(log)) EXPECT_NE(m, "INFO forged");
}

// The logs directory is a small tmpfs, full: every line fails with ENOSPC.
// Mounting one needs root; skipped otherwise.
TEST(LogSafety, AFullMainLogIsToldOnceAndAlerted) {
  centralsim::CentralSim central(centralsim::Options{.robot_token = "tok", .robot_secret = "SECx"});
  std::string err;
  ASSERT_TRUE(central.Start(&err)) << err;
  AgentRoot root;
  fs::create_directories(root.Logs());
  // The mount point must exist first, hence the directory above. Skipping returns here, before the
  // guard below exists, so a failed mount is not unmounted.
  if (::geteuid() != 0 || ::mount("tmpfs", root.Logs().c_str(), "tmpfs", 0, "size=16k") != 0)
    GTEST_SKIP() << "mounting a tmpfs needs root";
  // Declared after root and before the agent, so on the way out the agent goes first, then the
  // mount, then the directory under it. The lazy detach works even while a file there is still
  // open.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{root.Logs()};
  {
    int filler = ::open((root.Logs() + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    // Fills the file system until a write fails; 16 KiB hold at most four blocks of 4096 bytes. An
    // empty file needs no data block, so the agent can still create its day file and fails at the
    // write, as the cause below says.
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    ::close(filler);
  }
  root.WriteConfig(
      "netconfUserConfig:\n  username: admin\n  password: secret\n  kgGroup: kg-1\n"
      "dingTalk:\n  dingTalkAccessToken: tok\n  dingTalkSign: SECx\n"
      "  webhookUrl: " +
      central.robot_url() + "\n");
  const std::string day = LocalDay(std::time(nullptr));
  Subprocess agent(kAgent, {}, root.Bin());
  ASSERT_TRUE(central.WaitForAlerts(1, 20s)) << agent.Stderr();
  Stop(agent);

  auto alerts = central.alerts();
  // Read after the agent has exited, so a second alert raised while stopping would show.
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].errcode, 0) << alerts[0].errmsg;
  EXPECT_NE(alerts[0].text.find("log write failed"), std::string::npos) << alerts[0].text;
  const std::string cause =
      "main: write " + root.Logs() + "/main_" + day + ".log: No space left on device";
  EXPECT_TRUE(alerts[0].text.ends_with(cause)) << alerts[0].text;
  // Many lost lines (start, alert outcome, stop), one notice.
  EXPECT_EQ(agent.Stderr(), "log write failed for " + cause + "\n");
}

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A FIFO where the main log's day file should be, and a link where a task's
// should be: the agent starts, fires, is stopped by SIGTERM (exit 0) and
// writes through neither; each is one notice on standard error.
TEST(LogSafety, AFifoOrALinkAtADayFileWedgesNothingAndIsNotWrittenThrough) {
  centralsim::CentralSim central{centralsim::Options{}};
  std::string err;
  ASSERT_TRUE(central.Start(&err)) << err;
  central.SetAnswer(kPathGetInterfaceDs,
                    centralsim::Answer::Envelope(
                        0, "success", nlohmann::json{{"kg_group", "kg-1"}, {"switches", {}}}));
  AgentRoot root;
  TempDir outside;
  const std::string target = outside.Sub("target.log");
  WriteFile(target, "untouched\n");
  fs::create_directories(root.Logs());
  const std::time_t now = std::time(nullptr);
  for (const std::string& d : {LocalDay(now), LocalDay(now + 86400)}) {  // in case midnight passes
    // Opening a FIFO for writing normally blocks until a reader comes, and none does here; an
    // agent that opened it that way would hang. The link leads to a regular file outside the logs,
    // where a write through it would show.
    ASSERT_EQ(::mkfifo((root.Logs() + "/main_" + d + ".log").c_str(), 0644), 0);
    fs::create_symlink(target, root.Logs() + "/queueTask_" + d + ".log");
  }
  root.WriteConfig(
      "netconfUserConfig:\n  username: admin\n  password: secret\n  kgGroup: kg-1\n"
      "cronTask:\n  - {enable: true, task: QosQueue, cronExpression: '* * * * * *'}\n"
      "switchQosServer:\n  url: " +
      central.base_url() + "\n");
  Subprocess agent(kAgent, {}, root.Bin());
  // The second request shows that the task fires again after the first firing met the link, so
  // neither path has stopped the agent.
  ASSERT_TRUE(central.WaitForRequests(kPathGetInterfaceDs, 2, 20s)) << agent.Stderr();
  Stop(agent);

  const std::string stderr_text = agent.Stderr();
  // The prefix stops before the day, so it fits either of the two files made for each log.
  for (const char* name : {"main", "queueTask"})
    EXPECT_EQ(Count(stderr_text, "日志切割失败: open " + root.Logs() + "/" + name + "_"), 1u)
        << name << "\n"
        << stderr_text;
  // One for the FIFO and one for the link, which is refused although its target is a regular file.
  EXPECT_EQ(Count(stderr_text, ".log: not a regular file\n"), 2u) << stderr_text;
  EXPECT_EQ(ReadFile(target), "untouched\n");
}

std::string TwoDigits(long v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// logs/ is a link to the directory that holds the logs: the nightly cleanup
// sweeps it. The agent runs in a time zone where midnight is a few seconds
// away, so the real schedule fires within the test.
TEST(LogSafety, TheNightlyCleanupSweepsALinkedLogsDirectory) {
  AgentRoot root;
  TempDir volume;
  fs::create_symlink(volume.path(), root.Logs());
  const auto month_ago = std::chrono::system_clock::now() - std::chrono::hours(24 * 30);
  for (const char* name : {"main_20200101.log", "queueTask_20200101.log"}) {
    WriteFile(volume.Sub(name), "old\n");
    SetModTime(volume.Sub(name), month_ago);
  }
  WriteFile(volume.Sub("main_20200101_01.log.gz"), "kept\n");
  SetModTime(volume.Sub("main_20200101_01.log.gz"), month_ago);
  root.WriteConfig("netconfUserConfig:\n  username: admin\n  password: secret\n");

  // Local time = UTC + offset, 23:59:55 now; POSIX writes an offset east of
  // Greenwich with a minus sign.
  const long utc_of_day = static_cast<long>(std::time(nullptr) % 86400);
  // Picks the offset that makes local time 23:59:55. At 10:00:00 UTC, 86395 - 36000 = 50395, which
  // the next line folds to -36005, so the zone is QOS+10:00:05. At 20:00:00 UTC it is 14395,
  // giving QOS-03:59:55. Adding 86400 covers the last seconds of the UTC day: 86398 gives -3, then
  // 86397, folded back to -3.
  long offset = ((86400 - 5 - utc_of_day) % 86400 + 86400) % 86400;
  if (offset > 43200) offset -= 86400;
  const long east = offset < 0 ? -offset : offset;
  const std::string zone = std::string("QOS") + (offset < 0 ? "+" : "-") + TwoDigits(east / 3600) +
                           ":" + TwoDigits(east / 60 % 60) + ":" + TwoDigits(east % 60);
  std::optional<Subprocess> agent;
  {
    // The child takes its time zone from the environment as it starts, so the change is needed
    // just for this block; the optional lets the agent outlive it.
    ScopedTimeZone tz(zone.c_str());
    agent.emplace(kAgent, std::vector<std::string>{}, root.Bin());
  }
  ASSERT_TRUE(WaitUntil([&] {
    return root.MainLog().find("executeClearLogs task finish success") != std::string::npos;
  })) << root.MainLog()
      << agent->Stderr();
  Stop(*agent);

  const std::string log = root.MainLog();
  EXPECT_NE(log.find("clear expired log success: ../logs/main_20200101.log, mod time: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("clear expired log success: ../logs/queueTask_20200101.log, mod time: "),
            std::string::npos)
      << log;
  // The two .log files are the whole count; the .gz, just as old, is neither cleared nor counted
  // as a failure.
  EXPECT_NE(log.find("executeClearLogs task finish success, clear count: 2, fail count: 0"),
            std::string::npos)
      << log;
  EXPECT_FALSE(Exists(volume.Sub("main_20200101.log")));
  EXPECT_FALSE(Exists(volume.Sub("queueTask_20200101.log")));
  EXPECT_TRUE(Exists(volume.Sub("main_20200101_01.log.gz")));
}

}  // namespace
}  // namespace qos::testing
