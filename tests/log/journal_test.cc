// The change journal's file: a day file per local date beside the configured
// name, whole appends, and lost lines told once and counted.
#include "log/journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/metrics_hooks.h"
#include "support/null_sink.h"
#include "support/small_tmpfs.h"
#include "support/temp_root.h"

namespace qos {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Noon of a local date, so a time zone never moves it to another day.
std::chrono::system_clock::time_point LocalNoon(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(Journal, EachLocalDayHasItsFileAndNamesAreRecognised) {
  testing::TempDir dir;
  auto now = LocalNoon(2025, 3, 5);
  Journal journal(dir.Sub("changes.jsonl"), [&] { return now; });
  ASSERT_TRUE(journal.Append({R"({"n":1})", R"({"n":2})"}));
  now += 24h;
  ASSERT_TRUE(journal.Append({R"({"n":3})"}));
  ASSERT_TRUE(journal.Append({}));  // nothing to write: no file touched

  EXPECT_THAT(Lines(dir.Sub("changes_20250305.jsonl")), ElementsAre(R"({"n":1})", R"({"n":2})"));
  EXPECT_THAT(Lines(dir.Sub("changes_20250306.jsonl")), ElementsAre(R"({"n":3})"));
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("changes.jsonl")));

  struct Case {
    const char* name;
    bool day_file;
  };
  const Case cases[] = {
      {"changes_20250305.jsonl", true},     {"changes_2025030.jsonl", false},
      {"changes_2025030x.jsonl", false},    {"changes.jsonl", false},
      {"changes_20250305.log", false},      {"other_20250305.jsonl", false},
      {"changes_20250305.jsonl.gz", false},
  };
  for (const Case& c : cases) EXPECT_EQ(journal.IsDayFile(c.name), c.day_file) << c.name;
  EXPECT_EQ(journal.Dir(), dir.path());
  EXPECT_EQ(Journal("changes").DayFile("20250305"), "changes_20250305");
  EXPECT_EQ(Journal("../logs/changes.jsonl").Dir(), "../logs");
}

class LostLines final : public testing::NullSink {
 public:
  void JournalWriteFailed() override { ++lost; }
  int lost = 0;
};

// A day file that cannot be written (here a FIFO nobody reads, which must
// never block the firing; a full disk goes the same way) loses its lines:
// standard error hears of it once, the metric counts every line, and writing
// resumes by itself.
TEST(Journal, LostLinesAreToldOnceCountedAndWritingResumes) {
  testing::TempDir dir;
  const auto now = LocalNoon(2025, 3, 5);
  Journal journal(dir.Sub("changes.jsonl"), [&] { return now; });
  const std::string day = dir.Sub("changes_20250305.jsonl");
  ASSERT_EQ(::mkfifo(day.c_str(), 0600), 0);
  LostLines sink;
  metrics::Install(&sink);

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(journal.Append({"a", "b"}));
  EXPECT_FALSE(journal.Append({"c"}));
  std::filesystem::remove(day);
  EXPECT_TRUE(journal.Append({"d"}));
  const std::string told = ::testing::internal::GetCapturedStderr();
  metrics::Install(nullptr);

  EXPECT_EQ(told, "journal write failed: open " + day +
                      ": No such device or address\njournal writing resumed; lines lost: 3\n");
  EXPECT_EQ(sink.lost, 3);
  EXPECT_THAT(Lines(day), ElementsAre("d"));
}

// A real full file system (a small tmpfs, so root only): the lines are lost
// with ENOSPC, told once, and the file takes lines again once there is room.
TEST(Journal, AFullDiskLosesLinesLoudly) {
  testing::TempDir dir;
  testing::SmallTmpfs small(dir.Sub("mnt"));
  if (!small.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const auto now = LocalNoon(2025, 3, 5);
  Journal journal(dir.Sub("mnt/changes.jsonl"), [&] { return now; });
  small.Fill();
  LostLines sink;
  metrics::Install(&sink);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(journal.Append({std::string(8192, 'a')}));
  EXPECT_FALSE(journal.Append({std::string(8192, 'b')}));
  small.Free();
  EXPECT_TRUE(journal.Append({"c"}));
  const std::string told = ::testing::internal::GetCapturedStderr();
  metrics::Install(nullptr);
  EXPECT_THAT(told, HasSubstr("No space left on device\n"));
  EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 2) << told;  // failed, resumed
  EXPECT_EQ(sink.lost, 2);
  EXPECT_EQ(Lines(dir.Sub("mnt/changes_20250305.jsonl")).back(), "c");
}

// A link at the day file is never written through.
TEST(Journal, NeverWritesThroughALink) {
  testing::TempDir dir;
  const auto now = LocalNoon(2025, 3, 5);
  Journal journal(dir.Sub("changes.jsonl"), [&] { return now; });
  const std::string outside = dir.Sub("outside");
  {
    std::ofstream(outside) << "";
  }
  std::filesystem::create_symlink(outside, dir.Sub("changes_20250305.jsonl"));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(journal.Append({"x"}));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("journal write failed: open "));
  EXPECT_EQ(std::filesystem::file_size(outside), 0u);
}

}  // namespace
}  // namespace qos
