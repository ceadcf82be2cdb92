// One run of the log cleanup over a temporary "../logs", with a fixed clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>

#include "log/logger.h"
#include "support/temp_root.h"
#include "support/time_zone.h"
#include "tasks/task_manager.h"

namespace qos {
namespace {

using namespace std::chrono_literals;
using testing::AgentRoot;
using ::testing::ElementsAre;
using testing::Exists;
using testing::LogMessages;
using testing::ScopedChdir;
using testing::ScopedTimeZone;
using testing::SetModTime;
using testing::TempDir;
using testing::WriteFile;
using Clock = std::chrono::system_clock;

// Reads the text as local time in the zone in force at the call, so a test must set its zone
// first. The -1 lets mktime decide whether daylight saving applies; with 0, noon on a summer date
// in New York would be taken as standard time and come out an hour late.
Clock::time_point Local(const char* s) {
  std::tm tm{};
  strptime(s, "%Y-%m-%d %H:%M:%S", &tm);
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

// The agent's layout with the cleanup's own lines going to a separate main
// log, so the walk sees only the files a case puts there.
class ClearLogsTest : public ::testing::Test {
 protected:
  // The cleanup looks for "../logs" relative to the working directory, so moving into the agent's
  // Bin() makes that path mean root_.Logs().
  ClearLogsTest() : cd_(root_.Bin()) {
    InstallStd(new Logger(Level::kInfo, main_log_dir_.path(), "main"));
  }

  // The lines of one run.
  std::vector<std::string> Run(Clock::time_point now) {
    // The main log grows over all runs of a test. Counting its lines first lets the function cut
    // off the earlier ones and return those of this run.
    const size_t before = Lines().size();
    TaskManager m(Context::Background(), cfg_);
    // With the clock fixed, the expiry time in the log and the age of each file are exact and do
    // not depend on the day the test runs.
    m.SetClearLogsClock([now] { return now; });
    m.ExecuteClearLogs();
    auto log = Lines();
    log.erase(log.begin(), log.begin() + before);
    m.Stop();
    return log;
  }
  // Leaves out the line that Stop() writes, so stopping a manager does not disturb the exact lists
  // the tests compare.
  std::vector<std::string> Lines() const {
    std::vector<std::string> all;
    for (auto& l : LogMessages(testing::ReadFile(MainLogPath())))
      if (l != "INFO TaskManager stopped") all.push_back(l);
    return all;
  }
  // The log file is named after the real date in local time, not after the clock given to the
  // cleanup.
  std::string MainLogPath() const {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char name[32];
    std::strftime(name, sizeof name, "main_%Y%m%d.log", &tm);
    return main_log_dir_.Sub(name);
  }
  std::string Logs(const std::string& rel) const { return root_.Logs() + "/" + rel; }
  // The time is set after the write, because writing would set it to the present again.
  void Put(const std::string& rel, Clock::time_point mod) {
    WriteFile(Logs(rel), "x\n");
    SetModTime(Logs(rel), mod);
  }

  // Members are built in this order and destroyed in reverse. cd_ needs root_ to exist, and it
  // ends before the directory it points into goes away.
  ScopedTimeZone zone_{"UTC"};
  AgentRoot root_;
  TempDir main_log_dir_;
  ScopedChdir cd_;
  Config cfg_;
};

TEST_F(ClearLogsTest, DeletesOnlyDotLogFilesStrictlyOlderThanTenDays) {
  // The quarter second makes the limit finer than the log shows. If the file's time were cut to
  // whole seconds, equal.log would look older than the limit and be deleted.
  const Clock::time_point now = Local("2024-05-20 12:00:00") + 250ms;
  const Clock::time_point expire = Local("2024-05-10 12:00:00") + 250ms;
  Put("equal.log", expire);
  Put("older.log", expire - 1s);
  // This file and the next three are long expired, so their names alone must save them: a further
  // suffix, capital letters or no extension at all.
  Put("main_20240101_01.log.gz", expire - 100 * 24h);
  Put("upper.LOG", expire - 100 * 24h);
  Put("x.log.bak", expire - 100 * 24h);
  Put("noext", expire - 100 * 24h);
  Put("sub/deep/ancient.log", expire - 400 * 24h);
  Put("sub/today.log", now);

  // The list is exact: kept files get no line. The second date is 400 days before 2024-05-10,
  // which gives 2023-04-06.
  EXPECT_THAT(
      Run(now),
      ElementsAre(
          "INFO start clear expired logs, dir: ../logs, expire days: 10, expire time: 2024-05-10 "
          "12:00:00",
          "INFO clear expired log success: ../logs/older.log, mod time: 2024-05-10 11:59:59",
          "INFO clear expired log success: ../logs/sub/deep/ancient.log, mod time: 2023-04-06 "
          "12:00:00",
          "INFO executeClearLogs task finish success, clear count: 2, fail count: 0"));
  for (const char* kept :
       {"equal.log", "main_20240101_01.log.gz", "upper.LOG", "x.log.bak", "noext", "sub/today.log"})
    EXPECT_TRUE(Exists(Logs(kept))) << kept;
  EXPECT_FALSE(Exists(Logs("older.log")));
  EXPECT_FALSE(Exists(Logs("sub/deep/ancient.log")));
  // Its last file has just been removed, so an empty directory also stays.
  EXPECT_TRUE(Exists(Logs("sub/deep"))) << "directories are left alone";
}

TEST_F(ClearLogsTest, MissingAndEmptyDirectoriesAndAStoppedAgent) {
  const Clock::time_point now = Local("2024-05-20 00:00:00");
  // Nothing has created logs/ yet. The missing directory counts as one failure, and the closing
  // line is written all the same.
  EXPECT_THAT(
      Run(now),
      ElementsAre(
          "INFO start clear expired logs, dir: ../logs, expire days: 10, expire time: 2024-05-10 "
          "00:00:00",
          "ERROR walk log dir failed: ../logs, err: lstat ../logs: No such file or directory",
          "INFO executeClearLogs task finish success, clear count: 0, fail count: 1"));

  std::filesystem::create_directories(root_.Logs());
  EXPECT_THAT(
      Run(now),
      ElementsAre(
          "INFO start clear expired logs, dir: ../logs, expire days: 10, expire time: 2024-05-10 "
          "00:00:00",
          "INFO executeClearLogs task finish success, clear count: 0, fail count: 0"));

  // After the stop a run does nothing at all.
  Put("old.log", now - 365 * 24h);
  const auto before = Lines();
  // This manager gets no fixed clock. The file is a year older than the 2024 date, so it would be
  // expired by the real clock as well and is kept because of the stop alone.
  TaskManager m(Context::Background(), cfg_);
  m.Stop();
  m.ExecuteClearLogs();
  EXPECT_EQ(Lines(), before);
  EXPECT_TRUE(Exists(Logs("old.log")));
}

// A directory whose files cannot be removed until Open(): a read-only bind
// mount for root, whom permissions do not bind; no write permission for
// anyone else.
class Sealed {
 public:
  // Removing a file needs write permission on its directory, so mode 0555 blocks it while the
  // directory can still be listed. Files have to be put inside before this runs.
  explicit Sealed(std::string dir) : dir_(std::move(dir)) {
    if (::geteuid() != 0) {
      holds_ = ::chmod(dir_.c_str(), 0555) == 0;
      return;
    }
    // Two steps, because Linux ignores the read-only flag on the call that creates a bind mount; a
    // remount has to set it. If the second step fails, mounted_ is still true and Open() takes the
    // mount away.
    mounted_ = ::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    holds_ = mounted_ && ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                                 nullptr) == 0;
    why_ = "Read-only file system";
  }
  ~Sealed() { Open(); }
  // False where neither way works, for example for root in a container that may not mount. The
  // test then has to skip, since the removal would succeed. It is false again after Open().
  bool Holds() const { return holds_; }
  // What removing a file inside says.
  const char* Why() const { return why_; }
  // May be called more than once: the flags are cleared at the end, so the destructor does nothing
  // after an explicit call. The lazy unmount works even if something still uses the mount.
  void Open() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (!mounted_ && holds_) ::chmod(dir_.c_str(), 0755);
    mounted_ = holds_ = false;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  bool holds_ = false;
  const char* why_ = "Permission denied";
};

// logs/ may be a link to where the logs are kept (another volume): it is swept
// as the directory it names. Links below it are still not followed, and a
// logs/ that is no directory is a failure, never an empty sweep.
TEST_F(ClearLogsTest, ALinkedLogDirectoryIsSweptAndItsOwnLinksAreNot) {
  const Clock::time_point now = Local("2024-05-20 12:00:00");
  TempDir volume, elsewhere;
  // From here on Put() writes through the link, so the files lie in volume while the log names
  // them under ../logs.
  std::filesystem::create_symlink(volume.path(), root_.Logs());
  Put("old.log", now - 30 * 24h);
  Put("sub/older.log", now - 40 * 24h);
  Put("fresh.log", now);
  // Created before the directory is sealed, as nothing can be written there afterwards. It is
  // expired, so the cleanup tries to remove it and must count the failure.
  Put("sealed/kept.log", now - 30 * 24h);
  Sealed sealed(Logs("sealed"));
  if (!sealed.Holds()) GTEST_SKIP() << "no bind mount here, and permissions do not bind root";
  WriteFile(elsewhere.Sub("far.log"), "x\n");
  // Far past the limit, so this file would be deleted if the walk went through the link created
  // next.
  SetModTime(elsewhere.Sub("far.log"), now - 50 * 24h);
  std::filesystem::create_symlink(elsewhere.path(), Logs("away"));
  auto log = Run(now);
  sealed.Open();
  EXPECT_THAT(
      log,
      ElementsAre(
          ::testing::StartsWith("INFO start clear expired logs"),
          "INFO clear expired log success: ../logs/old.log, mod time: 2024-04-20 12:00:00",
          std::string("ERROR clear expired log failed: ../logs/sealed/kept.log, err: remove "
                      "../logs/sealed/kept.log: ") +
              sealed.Why(),
          "INFO clear expired log success: ../logs/sub/older.log, mod time: 2024-04-10 12:00:00",
          "INFO executeClearLogs task finish success, clear count: 2, fail count: 1"));
  // Looked up in the volume itself, which shows that the real files went and not just the path
  // through the link.
  EXPECT_FALSE(Exists(volume.Sub("old.log")));
  EXPECT_FALSE(Exists(volume.Sub("sub/older.log")));
  EXPECT_TRUE(Exists(volume.Sub("fresh.log")));
  EXPECT_TRUE(Exists(elsewhere.Sub("far.log"))) << "a link below logs/ was followed";

  struct Case {
    const char* name;
    std::function<void()> make;
    const char* error;
  };
  const Case cases[] = {
      {"a dangling link",
       [&] { std::filesystem::create_symlink(volume.Sub("gone"), root_.Logs()); },
       "ERROR walk log dir failed: ../logs, err: stat ../logs: No such file or directory"},
      {"a file", [&] { WriteFile(root_.Logs(), "x\n"); },
       "ERROR walk log dir failed: ../logs, err: open ../logs: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link, or on the second pass the dangling link left by the first, and not what it
    // points to.
    std::filesystem::remove(root_.Logs());
    c.make();
    EXPECT_THAT(Run(now),
                ElementsAre(::testing::StartsWith("INFO start clear expired logs"), c.error,
                            "INFO executeClearLogs task finish success, clear count: 0, "
                            "fail count: 1"));
  }
}

TEST_F(ClearLogsTest, ExpireTimeKeepsTheClockTimeAcrossDaylightSaving) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/America/New_York")) GTEST_SKIP() << "no tzdata";
  ScopedTimeZone ny("America/New_York");
  // Ten calendar days before 12:00 EDT is 12:00 EST: 239 real hours back.
  const Clock::time_point now = Local("2024-03-15 12:00:00");
  std::filesystem::create_directories(root_.Logs());
  Put("half-past-eleven.log", Local("2024-03-05 11:30:00"));
  Put("half-past-twelve.log", Local("2024-03-05 12:30:00"));
  auto log = Run(now);
  EXPECT_EQ(
      log.front(),
      "INFO start clear expired logs, dir: ../logs, expire days: 10, expire time: 2024-03-05 12:00:00");
  EXPECT_FALSE(Exists(Logs("half-past-eleven.log")));
  EXPECT_TRUE(Exists(Logs("half-past-twelve.log")));
}

TEST_F(ClearLogsTest, UnreadableDirectoryAndUndeletableFileAreCountedAndSkipped) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const Clock::time_point now = Local("2024-05-20 12:00:00");
  Put("locked/a.log", now - 30 * 24h);
  Put("sealed/b.log", now - 30 * 24h);
  Put("z.log", now - 30 * 24h);
  ::chmod(Logs("locked").c_str(), 0);
  ::chmod(Logs("sealed").c_str(), 0555);
  // The lines are held while the permissions are restored, so that the temporary directory can be
  // removed even when a check below fails.
  auto log = Run(now);
  ::chmod(Logs("locked").c_str(), 0755);
  ::chmod(Logs("sealed").c_str(), 0755);
  // A directory that cannot be opened counts as one failure, whatever it holds. The sealed one can
  // be listed, so there the file itself fails. Neither stops the walk, and z.log is still cleared:
  // 1 success, 2 failures.
  EXPECT_THAT(
      log,
      ElementsAre(
          ::testing::StartsWith("INFO start clear expired logs"),
          "ERROR walk log dir failed: ../logs/locked, err: open ../logs/locked: Permission denied",
          "ERROR clear expired log failed: ../logs/sealed/b.log, err: remove ../logs/sealed/b.log: "
          "Permission denied",
          ::testing::StartsWith("INFO clear expired log success: ../logs/z.log"),
          "INFO executeClearLogs task finish success, clear count: 1, fail count: 2"));
}

}  // namespace
}  // namespace qos
