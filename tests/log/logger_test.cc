#include "log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "support/small_tmpfs.h"
#include "support/time_zone.h"

namespace qos {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Seconds since the epoch. It is atomic because one test advances it while several threads are
// logging.
std::atomic<int64_t> g_now{0};
system_clock::time_point FakeNow() {
  return system_clock::time_point(std::chrono::seconds(g_now.load()));
}

// 2025-03-05 10:11:12 UTC
constexpr int64_t kMarch5 = 1741169472;

// A file that cannot be opened reads as an empty string, so an existence check is needed where the
// difference matters.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Stops at the end of the data or on an error alike. gzread also passes plain data through
// unchanged, so a right result does not by itself prove that the file was compressed.
std::string Gunzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

// Standard error goes to a file for the object's lifetime.
class StderrToFile {
 public:
  // Text still buffered is flushed first so that it goes to the old target. The duplicate in
  // saved_ keeps that target open for the destructor.
  explicit StderrToFile(fs::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Flushes before switching back, so that buffered output ends up in the file and not on the real
  // standard error.
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  std::string Text() const { return Slurp(file_); }

 private:
  fs::path file_;
  int saved_;
};

// Each test has its own directory, named after the process and the test. The clock, line limit and
// failure handler are global to the logger code, so they are set or cleared around each test.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("logger_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    g_now = kMarch5;
    SetLogClockForTesting(&FakeNow);
  }
  void TearDown() override {
    SetLogClockForTesting(nullptr);
    // 0 is not "no room" but brings back the default limit.
    SetMaxLogLineBytes(0);
    SetLogWriteFailureHandler(nullptr);
    fs::remove_all(dir_);
    fs::remove(StderrFile());
  }
  // Captured standard error lives beside the test's directory, not in it.
  fs::path StderrFile() const { return dir_.string() + ".stderr"; }
  testing::ScopedTimeZone zone_{"UTC"};
  fs::path dir_;
};

// The directory must stay empty: the day file is opened by the first line that passes the level,
// not by the constructor.
TEST_F(LoggerTest, DebugBelowLevelLeavesNoFile) {
  Logger l(Level::kInfo, dir_, "main");
  l.Debugf("hidden %d", 1);
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(LoggerTest, FirstLineCreatesTheDayFileInTheLineFormat) {
  Logger l(Level::kInfo, dir_, "main");
  l.Infof("hello %s", "world");
  l.Warnf("w");
  l.Errorf("e: %v", Error("x"));
  // The logger adds its newline whatever the message ends in, so this gives the blank line seen at
  // the end of the expected text.
  l.Infof("ends in its own newline\n");
  fs::path f = dir_ / "main_20250305.log";
  ASSERT_TRUE(fs::exists(f));
  EXPECT_EQ(Slurp(f),
            "[2025-03-05 10:11:12] [INFO] hello world\n"
            "[2025-03-05 10:11:12] [WARN] w\n"
            "[2025-03-05 10:11:12] [ERROR] e: x\n"
            "[2025-03-05 10:11:12] [INFO] ends in its own newline\n\n");
  EXPECT_EQ(fs::status(f).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_EQ(LevelTag(static_cast<Level>(9)), "UNKNOWN");
}

TEST_F(LoggerTest, RotatesAtExactlyTheLimitIntoTheFirstFreeBackup) {
  Logger l(Level::kInfo, dir_, "main");
  l.Infof("first");
  fs::path cur = dir_ / "main_20250305.log";
  // One byte short of the limit: no rotation.
  fs::resize_file(cur, kMaxLogFileSize - 1);
  // The size is looked at before writing, so a file one byte short still takes this whole line and
  // grows past the limit.
  l.Infof("second");
  EXPECT_FALSE(fs::exists(dir_ / "main_20250305_01.log.gz"));

  // Backups 01 and 03 exist: the gap is filled with 02.
  std::ofstream(dir_ / "main_20250305_01.log.gz") << "x";
  std::ofstream(dir_ / "main_20250305_03.log.gz") << "x";
  // Cuts the file back to exactly the limit; the next line then finds it full and rotates before
  // writing.
  fs::resize_file(cur, kMaxLogFileSize);
  l.Infof("third");
  fs::path backup = dir_ / "main_20250305_02.log.gz";
  ASSERT_TRUE(fs::exists(backup));
  EXPECT_FALSE(fs::exists(dir_ / "main_20250305_02.log"));  // the plain copy is gone
  EXPECT_EQ(Slurp(cur), "[2025-03-05 10:11:12] [INFO] third\n");
  std::string restored = Gunzip(backup);
  EXPECT_EQ(restored.size(), static_cast<size_t>(kMaxLogFileSize));
  EXPECT_EQ(restored.substr(0, 35), "[2025-03-05 10:11:12] [INFO] first\n");
  // gzip header: no name flag, modification time zero.
  std::string raw = Slurp(backup);
  EXPECT_EQ(static_cast<unsigned char>(raw[3]) & 0x08, 0);
  EXPECT_EQ(raw.substr(4, 4), std::string(4, '\0'));

  // An uncompressed copy kept after a failed compression holds its number.
  std::ofstream(dir_ / "main_20250305_04.log") << "kept";
  // 01, 02 and 03 are taken by compressed backups and 04 by the plain copy, so the next free
  // number is 05 and the kept copy is not overwritten.
  fs::resize_file(cur, kMaxLogFileSize);
  l.Infof("fourth");
  EXPECT_TRUE(fs::exists(dir_ / "main_20250305_05.log.gz"));
  EXPECT_EQ(Slurp(dir_ / "main_20250305_04.log"), "kept");
}

// A link under a backup's name, even a dangling one, holds that number: the
// backup is never written where the link points.
TEST_F(LoggerTest, RotationNeverWritesABackupThroughALink) {
  Logger l(Level::kInfo, dir_, "main");
  l.Infof("first");
  const fs::path outside = dir_ / "outside.gz";
  fs::create_symlink(outside, dir_ / "main_20250305_01.log.gz");
  fs::resize_file(dir_ / "main_20250305.log", kMaxLogFileSize);
  l.Infof("second");
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_TRUE(fs::is_symlink(dir_ / "main_20250305_01.log.gz"));
  EXPECT_EQ(Gunzip(dir_ / "main_20250305_02.log.gz").substr(0, 35),
            "[2025-03-05 10:11:12] [INFO] first\n");
}

TEST_F(LoggerTest, NewDayOnlyClosesTheOldFile) {
  Logger l(Level::kInfo, dir_, "queueTask");
  l.Infof("before midnight");
  g_now = kMarch5 + 14 * 3600;  // 2025-03-06 00:11:12
  l.Infof("after midnight");
  EXPECT_EQ(Slurp(dir_ / "queueTask_20250305.log"),
            "[2025-03-05 10:11:12] [INFO] before midnight\n");
  EXPECT_EQ(Slurp(dir_ / "queueTask_20250306.log"),
            "[2025-03-06 00:11:12] [INFO] after midnight\n");
  // A day change leaves the old file as it is; compression belongs to rotation by size.
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_NE(e.path().extension(), ".gz");
}

TEST_F(LoggerTest, UnopenableFileGivesTheNoticeAndTheNextLineRetries) {
  fs::path missing = dir_ / "not-yet";
  Logger l(Level::kInfo, missing, "main");
  ::testing::internal::CaptureStderr();
  // This line is dropped, not queued: once the directory exists, the file holds just the later
  // line.
  l.Infof("lost");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("日志切割失败: ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
  fs::create_directories(missing);
  l.Infof("kept");
  EXPECT_EQ(Slurp(missing / "main_20250305.log"), "[2025-03-05 10:11:12] [INFO] kept\n");
}

TEST_F(LoggerTest, ValuesCannotForgeALineAndLongMessagesAreCut) {
  Logger l(Level::kInfo, dir_, "queueTask");
  l.Infof("interfaces %+v",
          std::vector<std::string>{"GE1/0/1\n[2099-01-01 00:00:00] [INFO] forged", "接口\t\\"});
  // The bound covers the message without stamp and level. Of 2 + 120 + 100 = 222 bytes, the
  // 18-byte marker leaves room for 46: "v=" and 11 escapes of 4 bytes. 222 - 46 = 176 are cut.
  SetMaxLogLineBytes(64);
  // Escaped first (30 × "\x01" is 120 bytes), then cut: 222 bytes in all.
  l.Warnf("v=%s", std::string(30, '\x01') + std::string(100, 'a'));
  SetMaxLogLineBytes(0);  // back to 1 MiB
  l.Infof("%s", std::string(10 << 20, 'z'));
  const std::string text = Slurp(dir_ / "queueTask_20250305.log");
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  // Three calls must give exactly three lines; an unescaped newline in a value would add a fourth.
  ASSERT_EQ(lines.size(), 3u) << text.substr(0, 500);
  EXPECT_EQ(lines[0],
            "[2025-03-05 10:11:12] [INFO] interfaces [GE1/0/1\\n[2099-01-01 00:00:00] [INFO] "
            "forged 接口\t\\]");
  std::string escaped;
  for (int i = 0; i < 11; ++i) escaped += "\\x01";
  EXPECT_EQ(lines[1], "[2025-03-05 10:11:12] [WARN] v=" + escaped + "…[176 bytes cut]");
  EXPECT_EQ(lines[2].size(), std::string("[2025-03-05 10:11:12] [INFO] ").size() + (1 << 20) - 1);
  EXPECT_TRUE(lines[2].ends_with("z…[9437207 bytes cut]")) << lines[2].substr(lines[2].size() - 40);
}

// A full file system (a small tmpfs) fails every write with ENOSPC: needs
// root, skipped otherwise.
TEST_F(LoggerTest, FullDiskTellsOnceAndCallsTheHandlerOncePerEpisode) {
  const fs::path mnt = dir_ / "small";
  testing::SmallTmpfs fs_small(mnt);
  if (!fs_small.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  Logger l(Level::kInfo, mnt, "main");
  std::vector<std::string> calls;
  SetLogWriteFailureHandler([&](const std::string& logger, const Error& err) {
    calls.push_back(logger + ": " + err.text());
    // Outside the logger's lock: logging here, even to the failing logger,
    // neither deadlocks nor calls the handler again.
    l.Errorf("handler saw %v", err);
  });
  fs_small.Fill();
  StderrToFile err(StderrFile());
  for (int i = 0; i < 100; ++i) l.Infof("lost %d", i);
  const std::string full = (mnt / "main_20250305.log").string() + ": No space left on device";
  EXPECT_EQ(err.Text(), "log write failed for main: write " + full + "\n");
  EXPECT_EQ(calls, std::vector<std::string>{"main: write " + full});

  fs_small.Free();
  g_now = kMarch5 + 86400;  // a new day, with room again
  l.Infof("back");
  EXPECT_EQ(Slurp(mnt / "main_20250306.log"), "[2025-03-06 10:11:12] [INFO] back\n");
  EXPECT_EQ(err.Text(), "log write failed for main: write " + full + "\n" +
                            "log writing resumed for main; lines lost: 101\n");

  // A second episode is told and handed on again.
  fs_small.Fill();
  g_now = kMarch5 + 2 * 86400;
  l.Infof("lost again");
  l.Infof("and again");
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_TRUE(err.Text().ends_with("log write failed for main: write " +
                                   (mnt / "main_20250307.log").string() +
                                   ": No space left on device\n"))
      << err.Text();
}

// Whatever holds the day file's name when it is not a regular file (a link,
// a FIFO, a directory) is neither followed, nor waited on, nor written: the
// lines are lost with one notice, as for any open that fails, and a regular
// file in its place takes lines again.
TEST_F(LoggerTest, DayFileThatIsNoRegularFileIsNotWrittenThrough) {
  const fs::path outside = dir_ / "outside.txt";
  struct Case {
    const char* name;
    std::function<void(const fs::path& day_file)> make;
    const char* why;
  };
  int reader = -1;
  const Case cases[] = {
      {"link to a file outside",
       [&](const fs::path& f) {
         std::ofstream(outside) << "untouched\n";
         fs::create_symlink(outside, f);
       },
       "not a regular file"},
      {"dangling link",
       [&](const fs::path& f) {
         fs::remove(outside);
         fs::create_symlink(outside, f);
       },
       "not a regular file"},
      {"link to a device", [](const fs::path& f) { fs::create_symlink("/dev/null", f); },
       "not a regular file"},
      {"FIFO without a reader", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); },
       "not a regular file"},
      {"FIFO with a reader",
       [&](const fs::path& f) {
         ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0);
         reader = ::open(f.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(reader, 0);
       },
       "not a regular file"},
      {"directory", [](const fs::path& f) { fs::create_directory(f); }, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path logs = dir_ / "logs";
    fs::remove_all(logs);
    fs::create_directories(logs);
    const fs::path file = logs / "main_20250305.log";
    c.make(file);
    const std::string outside_before = Slurp(outside);
    Logger l(Level::kInfo, logs, "main");
    std::vector<std::string> calls;
    SetLogWriteFailureHandler([&](const std::string& logger, const Error& err) {
      calls.push_back(logger + ": " + err.text());
    });
    StderrToFile err(StderrFile());
    for (int i = 0; i < 3; ++i) l.Infof("lost %d", i);
    const std::string cause = "open " + file.string() + ": " + c.why;
    EXPECT_EQ(err.Text(), "日志切割失败: " + cause + "\n");
    EXPECT_EQ(calls, std::vector<std::string>{"main: " + cause});
    EXPECT_EQ(Slurp(outside), outside_before);
    EXPECT_EQ(fs::exists(outside), !outside_before.empty());
    if (reader >= 0) {
      char buf[64];
      EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "a line reached the FIFO";
      ::close(reader);
      reader = -1;
    }

    fs::remove_all(file);
    l.Infof("back");
    EXPECT_EQ(Slurp(file), "[2025-03-05 10:11:12] [INFO] back\n");
    EXPECT_TRUE(err.Text().ends_with("log writing resumed for main; lines lost: 3\n"))
        << err.Text();
    SetLogWriteFailureHandler(nullptr);
  }
}

// RLIMIT_FSIZE cuts a write short (then fails it with EFBIG) without root;
// raising it again lets the same open file take lines.
TEST_F(LoggerTest, ShortWriteLeavesNoRunOnLineAndTheSameFileResumes) {
  Logger l(Level::kInfo, dir_, "main");
  // The size limit set below applies to every file the process writes, captured standard error
  // included. Making the day file about 4 KB first leaves the capture file room below that limit.
  l.Infof("%s", std::string(4000, 'f'));
  fs::path file = dir_ / "main_20250305.log";
  const auto before = fs::file_size(file);

  // The default action of SIGXFSZ ends the process; ignored, the write fails with EFBIG instead.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  {
    StderrToFile err(StderrFile());  // a small file, far below the limit
    rlimit small = saved;
    // Room for 10 more bytes, so the first line breaks off after "[2025-03-0". Just the soft limit
    // is lowered, which lets it be raised again without root.
    small.rlim_cur = before + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    l.Infof("cut short");
    l.Infof("not written");
    l.Infof("nor this");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    l.Infof("resumed");
    EXPECT_EQ(err.Text(), "log write failed for main: write " + file.string() +
                              ": File too large\n" +
                              "log writing resumed for main; lines lost: 3\n");
  }
  std::signal(SIGXFSZ, SIG_DFL);
  const std::string text = Slurp(file);
  // The newline after the fragment is written on resuming, so the next line starts on its own. The
  // two lines in between leave no trace.
  EXPECT_EQ(text.substr(before), "[2025-03-0\n[2025-03-05 10:11:12] [INFO] resumed\n");
}

// A real full file system (a small tmpfs): needs root, skipped otherwise.
TEST_F(LoggerTest, FullFileSystemLosesLinesUntilSpaceReturns) {
  fs::path mnt = dir_ / "small";
  testing::SmallTmpfs fs_small(mnt);
  if (!fs_small.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";

  Logger l(Level::kInfo, mnt, "main");
  l.Infof("before");
  fs_small.Fill();  // what is left of the file system

  StderrToFile err(StderrFile());
  // Longer than the day file's free tail: needs a block there is none of.
  for (int i = 0; i < 20; ++i) l.Infof("%s", std::string(5000, 'a' + i));
  fs::path file = mnt / "main_20250305.log";
  EXPECT_EQ(err.Text(),
            "log write failed for main: write " + file.string() + ": No space left on device\n");

  fs_small.Free();
  l.Infof("after");
  EXPECT_EQ(err.Text(), "log write failed for main: write " + file.string() +
                            ": No space left on device\n" +
                            "log writing resumed for main; lines lost: 20\n");
  std::istringstream in(Slurp(file));
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[2025-03-05 10:11:12] [INFO] before");
  EXPECT_EQ(lines[1].find_first_not_of('a', 29), std::string::npos)
      << "a fragment of the first lost line";
  EXPECT_EQ(lines[2], "[2025-03-05 10:11:12] [INFO] after");
}

TEST_F(LoggerTest, RemovedFileIsReopenedAndARemovedDirectoryIsWaitedFor) {
  fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  fs::path file = logs / "main_20250305.log";
  Logger l(Level::kInfo, logs, "main");
  StderrToFile err(StderrFile());
  l.Infof("one");
  // Writing on through the open descriptor would succeed but go to a file no longer reachable by
  // name, so the logger has to notice that the path is gone.
  fs::remove(file);  // the file alone: a new one, nothing to tell
  l.Infof("two");
  EXPECT_EQ(Slurp(file), "[2025-03-05 10:11:12] [INFO] two\n");
  EXPECT_EQ(err.Text(), "");

  fs::remove_all(logs);
  l.Infof("three");
  l.Infof("four");
  // Two lines failed but the notice appears once, as with write failures.
  EXPECT_EQ(err.Text(), "日志切割失败: open " + file.string() + ": No such file or directory\n");
  fs::create_directories(logs);
  l.Infof("five");
  EXPECT_EQ(Slurp(file), "[2025-03-05 10:11:12] [INFO] five\n");
  EXPECT_EQ(err.Text(), "日志切割失败: open " + file.string() + ": No such file or directory\n" +
                            "log writing resumed for main; lines lost: 2\n");
}

// The clock ticks while the threads write: every line is whole, each
// thread's lines keep their order, and the stamps never go back in the file
// (each line is stamped when its turn to write comes, not before).
TEST_F(LoggerTest, LinesFromManyThreadsNeverInterleaveAndStampsFollowTheClock) {
  Logger l(Level::kInfo, dir_, "main");
  std::atomic<int> running{8};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&l, &running, t] {
      for (int i = 0; i < 500; ++i)
        l.Infof("thread %d line %d %s", t, i, std::string(200, 'a' + t));
      --running;
    });
  // At most an hour of seconds: the day stays 2025-03-05.
  for (int s = 0; s < 3600 && running > 0; ++s) {
    // Ticks until the writers are done. Even 3600 ticks only reach 11:11:12, so all lines land in
    // the one day file read below.
    ++g_now;
    std::this_thread::yield();
  }
  for (auto& th : threads) th.join();
  std::istringstream in(Slurp(dir_ / "main_20250305.log"));
  std::string line, last_stamp;
  std::vector<int> next(8, 0);
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.rfind("[2025-03-05 ", 0), 0u) << line;
    const std::string stamp = line.substr(0, 21);
    // Stamps have a fixed width and zero padding, so comparing them as text compares them in time.
    EXPECT_GE(stamp, last_stamp) << line;
    last_stamp = stamp;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + 21, " [INFO] thread %d line %d ", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < 8) << line;
    // Each thread counts up from 0, so this catches a lost, repeated or reordered line of that
    // thread.
    EXPECT_EQ(i, next[t]++) << line;
    EXPECT_EQ(line.substr(line.size() - 200), std::string(200, static_cast<char>('a' + t)));
  }
  EXPECT_EQ(count, 8 * 500);
}

// Each line carries the second it was written in, also when the last line
// was a long one.
TEST_F(LoggerTest, StampIsTheSecondOfEachLine) {
  Logger l(Level::kInfo, dir_, "main");
  l.Infof("a");
  l.Infof("%s", std::string(10000, 'x'));
  ++g_now;
  l.Infof("b");
  // Crosses a minute: 10:11:13 plus 59 seconds is 10:12:12, so more than the seconds digits has to
  // change.
  g_now += 59;
  l.Infof("c");
  EXPECT_EQ(Slurp(dir_ / "main_20250305.log"),
            "[2025-03-05 10:11:12] [INFO] a\n"
            "[2025-03-05 10:11:12] [INFO] " +
                std::string(10000, 'x') +
                "\n"
                "[2025-03-05 10:11:13] [INFO] b\n"
                "[2025-03-05 10:12:12] [INFO] c\n");
}

TEST(WithTask, SameNameSameLoggerAndTheStdLevel) {
  // Task loggers resolve ../logs from the working directory.
  fs::path root = fs::temp_directory_path() / ("withtask_" + std::to_string(::getpid()));
  fs::create_directories(root / "bin");
  // Working from bin makes ../logs resolve to root/logs. The working directory is shared by the
  // whole process, so the test leaves it again before deleting root.
  fs::current_path(root / "bin");
  // Must come before the first WithTask call, since a task logger takes its level from the
  // standard logger; kWarn is the value checked below.
  InstallStd(new Logger(Level::kWarn, fs::temp_directory_path(), "main"));
  Logger& a = WithTask("limitTask");
  Logger& b = WithTask("limitTask");
  Logger& c = WithTask("queueTask");
  EXPECT_EQ(&a, &b);
  EXPECT_NE(&a, &c);
  EXPECT_EQ(a.level(), Level::kWarn);
  EXPECT_EQ(a.task_name(), "limitTask");
  EXPECT_EQ(a.log_dir(), (root / "logs").string());
  EXPECT_TRUE(fs::is_directory(root / "logs"));
  fs::current_path("/");
  fs::remove_all(root);
}

}  // namespace
}  // namespace qos
