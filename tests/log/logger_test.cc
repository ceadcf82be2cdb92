#include "log/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace qos {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

std::atomic<int64_t> g_now{0};
system_clock::time_point FakeNow() { return system_clock::time_point(std::chrono::seconds(g_now.load())); }

// 2025-03-05 10:11:12 UTC
constexpr int64_t kMarch5 = 1741169472;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Gunzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    dir_ = fs::temp_directory_path() / ("logger_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    g_now = kMarch5;
    SetLogClockForTesting(&FakeNow);
  }
  void TearDown() override {
    SetLogClockForTesting(nullptr);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(LoggerTest, DebugBelowLevelLeavesNoFile) {
  Logger l(Level::Info, dir_, "main");
  l.Debugf("hidden %d", 1);
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(LoggerTest, FirstLineCreatesTheDayFileInTheLineFormat) {
  Logger l(Level::Info, dir_, "main");
  l.Infof("hello %s", "world");
  l.Warnf("w");
  l.Errorf("e: %v", Error("x"));
  l.Infof("ends in its own newline\n");
  fs::path f = dir_ / "main_20250305.log";
  ASSERT_TRUE(fs::exists(f));
  EXPECT_EQ(Slurp(f),
            "[2025-03-05 10:11:12] [INFO] hello world\n"
            "[2025-03-05 10:11:12] [WARN] w\n"
            "[2025-03-05 10:11:12] [ERROR] e: x\n"
            "[2025-03-05 10:11:12] [INFO] ends in its own newline\n\n");
  EXPECT_EQ(fs::status(f).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(levelTag(static_cast<Level>(9)), "UNKNOWN");
}

TEST_F(LoggerTest, RotatesAtExactlyTheLimitIntoTheFirstFreeBackup) {
  Logger l(Level::Info, dir_, "main");
  l.Infof("first");
  fs::path cur = dir_ / "main_20250305.log";
  // One byte short of the limit: no rotation.
  fs::resize_file(cur, kMaxLogFileSize - 1);
  l.Infof("second");
  EXPECT_FALSE(fs::exists(dir_ / "main_20250305_01.log.gz"));

  // Backups 01 and 03 exist: the gap is filled with 02.
  std::ofstream(dir_ / "main_20250305_01.log.gz") << "x";
  std::ofstream(dir_ / "main_20250305_03.log.gz") << "x";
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
  fs::resize_file(cur, kMaxLogFileSize);
  l.Infof("fourth");
  EXPECT_TRUE(fs::exists(dir_ / "main_20250305_05.log.gz"));
  EXPECT_EQ(Slurp(dir_ / "main_20250305_04.log"), "kept");
}

TEST_F(LoggerTest, NewDayOnlyClosesTheOldFile) {
  Logger l(Level::Info, dir_, "queueTask");
  l.Infof("before midnight");
  g_now = kMarch5 + 14 * 3600;  // 2025-03-06 00:11:12
  l.Infof("after midnight");
  EXPECT_EQ(Slurp(dir_ / "queueTask_20250305.log"), "[2025-03-05 10:11:12] [INFO] before midnight\n");
  EXPECT_EQ(Slurp(dir_ / "queueTask_20250306.log"), "[2025-03-06 00:11:12] [INFO] after midnight\n");
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_NE(e.path().extension(), ".gz");
}

TEST_F(LoggerTest, UnopenableFileGivesTheNoticeAndTheNextLineRetries) {
  fs::path missing = dir_ / "not-yet";
  Logger l(Level::Info, missing, "main");
  ::testing::internal::CaptureStderr();
  l.Infof("lost");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("日志切割失败: ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
  fs::create_directories(missing);
  l.Infof("kept");
  EXPECT_EQ(Slurp(missing / "main_20250305.log"), "[2025-03-05 10:11:12] [INFO] kept\n");
}

TEST_F(LoggerTest, LinesFromManyThreadsNeverInterleave) {
  Logger l(Level::Info, dir_, "main");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&l, t] {
      for (int i = 0; i < 500; ++i) l.Infof("thread %d line %d %s", t, i, std::string(200, 'a' + t));
    });
  for (auto& th : threads) th.join();
  std::istringstream in(Slurp(dir_ / "main_20250305.log"));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.rfind("[2025-03-05 10:11:12] [INFO] thread ", 0), 0u) << line;
    char c = line.back();
    EXPECT_EQ(line.substr(line.size() - 200), std::string(200, c));
  }
  EXPECT_EQ(count, 8 * 500);
}

TEST(WithTask, SameNameSameLoggerAndTheStdLevel) {
  // Task loggers resolve ../logs from the working directory.
  fs::path root = fs::temp_directory_path() / ("withtask_" + std::to_string(::getpid()));
  fs::create_directories(root / "bin");
  fs::current_path(root / "bin");
  InstallStd(new Logger(Level::Warn, fs::temp_directory_path(), "main"));
  Logger& a = WithTask("limitTask");
  Logger& b = WithTask("limitTask");
  Logger& c = WithTask("queueTask");
  EXPECT_EQ(&a, &b);
  EXPECT_NE(&a, &c);
  EXPECT_EQ(a.level(), Level::Warn);
  EXPECT_EQ(a.taskName(), "limitTask");
  EXPECT_EQ(a.logDir(), (root / "logs").string());
  EXPECT_TRUE(fs::is_directory(root / "logs"));
  fs::current_path("/");
  fs::remove_all(root);
}

}  // namespace
}  // namespace qos
