/*
 * Checks cron parsing and the search for the next firing against tables of fixed dates. A row's
 * start time goes through Local, then NextOf parses the expression and asks for the following
 * firing, and Show turns the answer back into text with its zone. Local and Show both depend on
 * the process's time zone, so a test whose result depends on the zone sets ScopedTimeZone before
 * it uses them. Rejected expressions are compared by their full error text.
 */
#include "base/cron.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "support/time_zone.h"

namespace qos {
namespace {

using namespace std::chrono_literals;
using testing::ScopedTimeZone;

// "YYYY-MM-DD hh:mm:ss" in local time; isdst picks the first (1) or second (0)
// pass of a repeated hour, -1 lets the library choose.
WallTime Local(const std::string& s, int isdst = -1) {
  // mktime reads these fields in the zone in force at the time of the call, so the same string
  // means another instant under another ScopedTimeZone.
  std::tm tm{};
  EXPECT_NE(strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr) << s;
  tm.tm_isdst = isdst;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::string Show(std::optional<WallTime> t) {
  if (!t) return "never";
  std::time_t tt = std::chrono::system_clock::to_time_t(*t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[40];
  // The zone name tells the two passes of a repeated hour apart: 01:30:00 EDT and 01:30:00 EST are
  // an hour apart yet otherwise look the same.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return buf;
}

// A parse error is recorded as a test failure and gives nullopt, which Show prints as never, so a
// table carries on with its next row.
std::optional<WallTime> NextOf(const std::string& spec, WallTime from) {
  auto s = ParseCron(spec);
  EXPECT_TRUE(s.has_value()) << spec << ": " << (s ? "" : s.error().text());
  if (!s) return std::nullopt;
  return s->Next(from);
}

TEST(Cron, NextFiringTable) {
  ScopedTimeZone zone("UTC");
  struct Case {
    const char* spec;
    const char* from;
    const char* want;
  };
  // Some rows worked through: 10-20/5 means seconds 10, 15 and 20, so from second 21 the next is
  // 10 of the following minute. 5/10 has no upper end and runs 5, 15 and so on to 55, so from 56
  // it wraps to 5. From March 2096 the next 29 February is in 2104, because 2100 is no leap year;
  // the search has to reach eight years ahead.
  const Case cases[] = {
      // steps, ranges and strictly-after
      {"0 */5 * * * *", "2024-05-01 10:02:30", "2024-05-01 10:05:00 UTC"},
      {"0 */5 * * * *", "2024-05-01 10:05:00", "2024-05-01 10:10:00 UTC"},
      {"*/15 * * * * *", "2024-05-01 10:00:07", "2024-05-01 10:00:15 UTC"},
      {"10-20/5 * * * * *", "2024-05-01 10:00:21", "2024-05-01 10:01:10 UTC"},
      {"5/10 * * * * *", "2024-05-01 10:00:56", "2024-05-01 10:01:05 UTC"},
      {"0 15,45 * * * *", "2024-05-01 10:15:00", "2024-05-01 10:45:00 UTC"},
      {"* * * * * *", "2024-05-01 23:59:59", "2024-05-02 00:00:00 UTC"},
      {"0 0 0 * * *", "2024-05-01 00:00:00", "2024-05-02 00:00:00 UTC"},
      // names, any case, in ranges and lists; Sunday is 0
      {"0 0 9-17 * * MON-FRI", "2024-05-03 17:00:00", "2024-05-06 09:00:00 UTC"},
      {"0 0 0 1 JAN,jul *", "2024-02-01 00:00:00", "2024-07-01 00:00:00 UTC"},
      {"0 0 0 * * 0", "2024-05-04 12:00:00", "2024-05-05 00:00:00 UTC"},
      {"0 0 0 * * sun", "2024-05-04 12:00:00", "2024-05-05 00:00:00 UTC"},
      // the day rule: a star in either day field means both must match ...
      {"0 0 0 13 * *", "2024-09-01 00:00:00", "2024-09-13 00:00:00 UTC"},
      {"0 0 0 * * FRI", "2024-09-01 00:00:00", "2024-09-06 00:00:00 UTC"},
      {"0 0 0 ? * 5", "2024-09-01 00:00:00", "2024-09-06 00:00:00 UTC"},
      // ... and two restricted day fields match either one
      {"0 0 0 13 * FRI", "2024-09-01 00:00:00", "2024-09-06 00:00:00 UTC"},
      {"0 0 0 13 * FRI", "2024-09-10 00:00:00", "2024-09-13 00:00:00 UTC"},
      {"0 0 0 1 * MON", "2024-09-24 00:00:00", "2024-09-30 00:00:00 UTC"},
      // month ends, leap days, year ends
      {"0 0 0 31 * *", "2024-04-01 00:00:00", "2024-05-31 00:00:00 UTC"},
      {"0 0 12 30,31 * *", "2024-02-01 00:00:00", "2024-03-30 12:00:00 UTC"},
      {"0 0 0 29 2 *", "2024-03-01 00:00:00", "2028-02-29 00:00:00 UTC"},
      {"0 0 0 29 2 *", "2096-03-01 00:00:00", "2104-02-29 00:00:00 UTC"},
      {"59 59 23 31 12 *", "2024-12-31 23:59:59", "2025-12-31 23:59:59 UTC"},
      // descriptors
      {"@yearly", "2024-05-01 10:00:00", "2025-01-01 00:00:00 UTC"},
      {"@annually", "2024-05-01 10:00:00", "2025-01-01 00:00:00 UTC"},
      {"@monthly", "2024-05-15 10:00:00", "2024-06-01 00:00:00 UTC"},
      {"@weekly", "2024-05-01 10:00:00", "2024-05-05 00:00:00 UTC"},
      {"@daily", "2024-05-01 10:00:00", "2024-05-02 00:00:00 UTC"},
      {"@midnight", "2024-05-01 10:00:00", "2024-05-02 00:00:00 UTC"},
      {"@hourly", "2024-05-01 10:30:00", "2024-05-01 11:00:00 UTC"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Show(NextOf(c.spec, Local(c.from))), c.want) << c.spec << " from " << c.from;
}

TEST(Cron, NextIsStrictlyAfterAFractionalStart) {
  ScopedTimeZone zone("UTC");
  // Half a second past a matching second: the answer is the next whole second, not 10:00:00 again
  // and not 10:00:01.5.
  WallTime from = Local("2024-05-01 10:00:00") + 500ms;
  EXPECT_EQ(Show(NextOf("* * * * * *", from)), "2024-05-01 10:00:01 UTC");
}

TEST(Cron, EveryIntervals) {
  struct Case {
    const char* spec;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {"@every 1h30m", 90min}, {"@every 2m10s", 130s},         {"@every 1.5s", 1500ms},
      {"@every 250ms", 250ms}, {"@every 1h0m0s5ms", 1h + 5ms}, {"  @every   10s ", 10s},
  };
  for (const Case& c : cases) {
    auto s = ParseCron(c.spec);
    ASSERT_TRUE(s.has_value()) << c.spec;
    EXPECT_TRUE(s->IsInterval());
    EXPECT_EQ(s->interval(), c.want) << c.spec;
    // The odd 123 ms shows that an interval is added to the start as it is, without rounding to a
    // whole second as the field expressions do.
    WallTime t = Local("2024-05-01 10:00:00") + 123ms;
    EXPECT_EQ(s->Next(t), t + c.want) << c.spec;
  }
}

TEST(Cron, LocalTimeOffsetIsApplied) {
  ScopedTimeZone zone("Asia/Shanghai");
  if (!std::filesystem::exists("/usr/share/zoneinfo/Asia/Shanghai")) GTEST_SKIP() << "no tzdata";
  // Midnight in Shanghai is 16:00 UTC of the day before.
  auto next = NextOf("0 0 0 * * *", Local("2024-05-01 12:00:00"));
  ASSERT_TRUE(next);
  // Epoch seconds modulo a day give the UTC time of day: midnight at UTC+8 is 16 * 3600 = 57600.
  // This checks the instant itself, apart from the local text below.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*next) % 86400, 16 * 3600);
  EXPECT_EQ(Show(next), "2024-05-02 00:00:00 CST");
}

// Clocks go forward at 02:00 on 2024-03-10 and back at 02:00 on 2024-11-03.
TEST(Cron, DaylightSavingSkipsMissingTimesAndFiresRepeatedTimesOnce) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/America/New_York")) GTEST_SKIP() << "no tzdata";
  ScopedTimeZone zone("America/New_York");
  struct Case {
    const char* spec;
    WallTime from;
    const char* want;
  };
  // Local runs while this table is being built, so the zone has to be set before it. In the autumn
  // rows, 1 picks the EDT pass and 0 the EST pass. For the third row, 02:00, 02:20 and 02:40 are
  // all missing on 10 March, so the search moves on to the 11th.
  const Case cases[] = {
      // 02:30 does not exist on the 10th: that day has no firing.
      {"0 30 2 * * *", Local("2024-03-09 12:00:00"), "2024-03-11 02:30:00 EDT"},
      {"0 0 * * * *", Local("2024-03-10 01:30:00"), "2024-03-10 03:00:00 EDT"},
      {"0 */20 2 * * *", Local("2024-03-10 01:59:59"), "2024-03-11 02:00:00 EDT"},
      // 01:30 happens twice on 2024-11-03: the first pass fires ...
      {"0 30 1 * * *", Local("2024-11-03 00:00:00"), "2024-11-03 01:30:00 EDT"},
      // ... the repeated pass does not.
      {"0 30 1 * * *", Local("2024-11-03 01:30:00", 1), "2024-11-04 01:30:00 EST"},
      {"0 30 1 * * *", Local("2024-11-03 01:10:00", 0), "2024-11-04 01:30:00 EST"},
      {"0 0 * * * *", Local("2024-11-03 01:00:00", 1), "2024-11-03 02:00:00 EST"},
      {"0 0 3 * * *", Local("2024-11-02 12:00:00"), "2024-11-03 03:00:00 EST"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Show(NextOf(c.spec, c.from)), c.want) << c.spec << " from " << Show(c.from);

  // From 01:00 EDT the next top of the hour is 02:00 EST, two real hours on.
  WallTime first = Local("2024-11-03 01:00:00", 1);
  // 01:00 EDT is 05:00 UTC and 02:00 EST is 07:00 UTC. The repeated 01:00 in between does not
  // fire, even for an hourly expression.
  EXPECT_EQ(*NextOf("0 0 * * * *", first) - first, 2h);
}

// The messages are compared in full, so they must name the field, quote it as written and give the
// reason. Rewording one in the parser means changing its row here.
TEST(Cron, RejectedExpressionsSayWhy) {
  struct Case {
    const char* spec;
    const char* message;
  };
  // Some rows reject what may look valid. Sunday is only 0, so 7 is out of range. In -1 the dash
  // is read as a range without a start. 30 February has both values in range but can never fire,
  // so it is refused while parsing instead of leaving Next to search for it. An int64 of
  // nanoseconds holds about 2,562,047 hours, which is less than the 2700000h in the last row.
  const Case cases[] = {
      {"0 */5 * * *", "expected exactly 6 fields, found 5: [0 */5 * * *]"},
      {"0 0 0 * * * *", "expected exactly 6 fields, found 7: [0 0 0 * * * *]"},
      {"   ", "empty cron expression"},
      {"60 * * * * *", "second field \"60\": value 60 out of range [0, 59]"},
      {"0 0 24 * * *", "hour field \"24\": value 24 out of range [0, 23]"},
      {"0 0 0 0 * *", "day-of-month field \"0\": value 0 out of range [1, 31]"},
      {"0 0 0 * 13 *", "month field \"13\": value 13 out of range [1, 12]"},
      {"0 0 0 * * 7", "day-of-week field \"7\": value 7 out of range [0, 6]"},
      {"*/0 * * * * *", "second field \"*/0\": step 0 is not a positive number"},
      {"0 */x * * * *", "minute field \"*/x\": step x is not a positive number"},
      {"0 30-10 * * * *", "minute field \"30-10\": range 30-10 runs backwards"},
      {"0 1,,2 * * * *", "minute field \"1,,2\": empty list item"},
      {"0 0 0 * FOO *", "month field \"FOO\": FOO is not a valid value"},
      {"0 0 0 * * MON-FUN", "day-of-week field \"MON-FUN\": FUN is not a valid value"},
      {"0 0 0 * * -1", "day-of-week field \"-1\": missing value"},
      {"0 0 0 30 2 *", "day-of-month field \"30\" never occurs in month field \"2\""},
      {"@fortnightly", "unrecognized descriptor: @fortnightly"},
      {"@daily 0", "unrecognized descriptor: @daily 0"},
      {"@every", "invalid duration \"\": missing"},
      {"@every 10", "invalid duration \"10\": expected a unit h, m, s or ms after each number"},
      {"@every 5x", "invalid duration \"5x\": expected a unit h, m, s or ms after each number"},
      {"@every 0s", "invalid duration \"0s\": the interval must be at least 1ms"},
      {"@every 1s 2s", "@every takes one duration, found 2"},
      {"@every 2700000h", "invalid duration \"2700000h\": too large"},  // beyond int64 nanoseconds
  };
  for (const Case& c : cases) {
    auto s = ParseCron(c.spec);
    // Stops the test here, since error() below may only be read when parsing failed.
    ASSERT_FALSE(s.has_value()) << c.spec;
    EXPECT_EQ(s.error().text(), c.message) << c.spec;
  }
  // A number beyond any double: refused, not thrown.
  const std::string huge = "1" + std::string(400, '9') + "m";
  auto s = ParseCron("@every " + huge);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "invalid duration \"" + huge + "\": too large");
}

}  // namespace
}  // namespace qos
