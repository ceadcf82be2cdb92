// Cron expressions with a seconds field, evaluated in the host's local time.
//
// Six fields, separated by blanks, seconds first:
//
//   second  minute  hour  day-of-month  month  day-of-week
//   0-59    0-59    0-23  1-31          1-12   0-6 (0 = Sunday; 7 is rejected)
//
// Each field is a comma-separated list of terms; a term is `*` or `?` (every
// value), a value, a range `a-b`, or any of these with a step: `*/5`,
// `1-30/2`, `5/10` (from 5 to the field's maximum, every 10). Months may be
// written JAN-DEC and weekdays SUN-SAT, in any letter case, in ranges too.
//
// Day rule: when the day-of-month or the day-of-week field is written exactly
// `*` or `?`, a day must match both fields (the star one matches every day);
// when both are restricted, a day matching either one fires.
//
// Descriptors: @yearly and @annually (0 0 0 1 1 *), @monthly (0 0 0 1 * *),
// @weekly (0 0 0 * * 0), @daily and @midnight (0 0 0 * * *), @hourly
// (0 0 * * * *), and `@every <duration>` with the units h, m, s and ms,
// combinable and with fractions (1h30m, 1.5s, 250ms). An interval fires
// relative to the moment its scheduler starts, then every interval after.
//
// Daylight-saving changes: a schedule names wall-clock times. A wall-clock time
// that does not exist on a day (the hour skipped when clocks go forward) does
// not fire that day. A wall-clock time that occurs twice (the hour repeated
// when clocks go back) fires once, at its first occurrence; the repeated pass
// fires nothing. Intervals (@every) ignore the wall clock entirely.
//
// A five-field expression, an unknown descriptor, a bad value, range or step,
// and a schedule that can never fire (day 30 in February only) are rejected
// with a message naming the faulty part.
#pragma once

#include <bitset>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qos {

using WallTime = std::chrono::system_clock::time_point;

class CronSchedule {
 public:
  // The first firing strictly after t, or nullopt when there is none within
  // the search horizon (which only a never-firing schedule reaches).
  std::optional<WallTime> Next(WallTime t) const;

  bool IsInterval() const { return interval_.count() > 0; }
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  std::chrono::milliseconds interval() const { return interval_; }

  struct Civil;  // a wall-clock reading: year, month, day, hour, minute, second

 private:
  friend Result<CronSchedule> ParseCron(std::string_view spec);
  bool MatchesDay(const Civil& c) const;
  std::optional<Civil> NextCivil(Civil c) const;

  std::bitset<60> seconds_, minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;    // bit 1..31
  std::bitset<13> months_;  // bit 1..12
  std::bitset<7> weekdays_;
  bool day_star_ = false, weekday_star_ = false;
  std::chrono::milliseconds interval_{0};  // > 0 for @every
};

// Parses a six-field expression or a descriptor.
Result<CronSchedule> ParseCron(std::string_view spec);

}  // namespace qos
