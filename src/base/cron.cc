/*
 * Turns a cron expression into sets of allowed values and finds the next time that matches them.
 * Parsing expands a descriptor to six fields, stores each as a bit set and refuses days that
 * cannot occur; an @every schedule stores only its interval. The search runs on plain wall-clock
 * readings, from month down to second, with no notion of a time zone. Only then is a reading
 * matched to a real instant in the local zone, and one that does not exist there or whose first
 * occurrence is past makes the search go on from the next second.
 */
#include "base/cron.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <vector>

#include "base/strf.h"

namespace qos {

struct CronSchedule::Civil {
  int year, month, day, hour, minute, second;
};

namespace {

using Civil = CronSchedule::Civil;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last and lets one formula give the day
  // of the year. 2000-03-01 has era 5 and no days left over, so the result is 5 * 146097 - 719468
  // = 11017.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of Serial. Division is rounded down so that times before 1970 work: -1 gives day -1 and
// second 86399, which is 1969-12-31 23:59:59.
Civil CivilFromSerial(int64_t serial) {
  int64_t z = serial >= 0 ? serial / 86400 : (serial - 86399) / 86400;
  int64_t secs = serial - z * 86400;
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int y = static_cast<int>(yoe + era * 400 + (m <= 2));
  return Civil{y,
               m,
               d,
               static_cast<int>(secs / 3600),
               static_cast<int>(secs / 60 % 60),
               static_cast<int>(secs % 60)};
}

// Counts seconds as if each day had 86400, whatever the zone does, so adding 3600 moves a reading
// by exactly one hour on the clock face.
int64_t Serial(const Civil& c) {
  return DaysFromCivil(c.year, c.month, c.day) * 86400 + int64_t{c.hour} * 3600 +
         int64_t{c.minute} * 60 + c.second;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int y, int m) {
  static constexpr int kDays[] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m];
}

int Weekday(const Civil& c) {
  int64_t w = (DaysFromCivil(c.year, c.month, c.day) + 4) % 7;  // 1970-01-01 was a Thursday
  return static_cast<int>(w < 0 ? w + 7 : w);
}

// The earliest instant whose local wall-clock reading is c, or nullopt when c
// does not exist in the local zone (clocks jumped over it).
std::optional<std::time_t> EarliestInstant(const Civil& c) {
  std::optional<std::time_t> best;
  // Both settings are tried because a repeated hour has one instant under each; the smaller is the
  // first pass.
  for (int isdst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    tm.tm_isdst = isdst;
    std::time_t t = std::mktime(&tm);
    std::tm back{};
    if (!localtime_r(&t, &back)) continue;
    // mktime shifts a reading that does not exist instead of failing, so the result is turned back
    // and compared. If clocks jump from 02:00 to 03:00, 02:30 comes back as another hour and is
    // dropped.
    if (back.tm_year != c.year - 1900 || back.tm_mon != c.month - 1 || back.tm_mday != c.day ||
        back.tm_hour != c.hour || back.tm_min != c.minute || back.tm_sec != c.second)
      continue;
    if (!best || t < *best) best = t;
  }
  return best;
}

// Bounds are inclusive, and names is indexed by value minus min. No max exceeds 59, so a field's
// values fit in 64 bits.
struct FieldSpec {
  const char* name;
  int min, max;
  const char* const* names;  // three-letter names for min..max, or nullptr
};

constexpr const char* kMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr const char* kWeekdayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

constexpr FieldSpec kSecond{"second", 0, 59, nullptr};
constexpr FieldSpec kMinute{"minute", 0, 59, nullptr};
constexpr FieldSpec kHour{"hour", 0, 23, nullptr};
constexpr FieldSpec kDayOfMonth{"day-of-month", 1, 31, nullptr};
constexpr FieldSpec kMonth{"month", 1, 12, kMonthNames};
constexpr FieldSpec kDayOfWeek{"day-of-week", 0, 6, kWeekdayNames};

bool AllDigits(std::string_view s) {
  // Nine digits at most keep std::stoi from overflowing and throwing.
  if (s.empty() || s.size() > 9) return false;
  for (char ch : s)
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  return true;
}

std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return u;
}

Result<int> ParseValue(std::string_view s, const FieldSpec& f) {
  if (s.empty()) return Fail(Error("missing value"));
  if (AllDigits(s)) {
    int v = std::stoi(std::string(s));  // at most 9 digits: always fits
    if (v < f.min || v > f.max)
      return Fail(MakeError("value %d out of range [%d, %d]", v, f.min, f.max));
    return v;
  }
  if (f.names) {
    std::string u = Upper(s);
    for (int i = 0; i <= f.max - f.min; ++i)
      if (u == f.names[i]) return f.min + i;
  }
  return Fail(MakeError("%s is not a valid value", std::string(s)));
}

// Returns the set of values of one field as bits.
Result<uint64_t> ParseField(std::string_view text, const FieldSpec& f) {
  auto field_error = [&](const Error& why) {
    return Fail(Error(Strf("%s field \"%s\": %v", f.name, std::string(text), why)));
  };
  uint64_t bits = 0;
  size_t pos = 0;
  // The bound includes the end, so the empty item after a trailing comma, as in "1,", is seen and
  // refused.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view term = text.substr(pos, comma - pos);
    pos = comma + 1;
    if (term.empty()) return field_error(Error("empty list item"));

    std::string_view range = term, step_text;
    bool has_step = false;
    if (size_t slash = term.find('/'); slash != std::string_view::npos) {
      range = term.substr(0, slash);
      step_text = term.substr(slash + 1);
      has_step = true;
    }
    int step = 1;
    if (has_step) {
      if (AllDigits(step_text)) step = std::stoi(std::string(step_text));
      // A step of 0 would keep the loop that sets the bits from ending.
      if (!AllDigits(step_text) || step <= 0)
        return field_error(MakeError("step %s is not a positive number", std::string(step_text)));
    }
    int lo, hi;
    if (range == "*" || range == "?") {
      lo = f.min;
      hi = f.max;
    } else {
      size_t dash = range.find('-');
      auto a = ParseValue(range.substr(0, dash), f);
      if (!a) return field_error(a.error());
      lo = hi = *a;
      if (dash != std::string_view::npos) {
        auto b = ParseValue(range.substr(dash + 1), f);
        if (!b) return field_error(b.error());
        hi = *b;
        if (lo > hi) return field_error(MakeError("range %d-%d runs backwards", lo, hi));
      } else if (has_step) {
        hi = f.max;  // "5/10": from 5 to the end of the field
      }
    }
    // "1-30/2" sets 1, 3, 5 and so on up to 29. Values named twice in a list merge, and a step
    // longer than the range leaves just the first value.
    for (int v = lo; v <= hi; v += step) bits |= uint64_t{1} << v;
  }
  return bits;
}

// Parses "1h30m", "1.5s", "250ms" into milliseconds.
Result<std::chrono::milliseconds> ParseDuration(std::string_view s) {
  auto bad = [&](const char* why) {
    return Fail(Error(Strf("invalid duration \"%s\": %s", std::string(s), why)));
  };
  if (s.empty()) return bad("missing");
  double total_ms = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    std::string number(s.substr(start, i - start));
    if (number.empty() || number == "." || number.find('.') != number.rfind('.'))
      return bad("expected a number");
    // Any number of digits may come: from_chars reports what stod would throw.
    double n = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    if (ec == std::errc::result_out_of_range) return bad("too large");
    if (ec != std::errc() || end != number.data() + number.size()) return bad("expected a number");
    double unit_ms;
    // Tested before the single letters, or 250ms would be read as 250 minutes followed by a stray
    // s.
    if (s.substr(i, 2) == "ms") {
      unit_ms = 1;
      i += 2;
    } else if (i < s.size() && (s[i] == 'h' || s[i] == 'm' || s[i] == 's')) {
      unit_ms = s[i] == 'h' ? 3600000 : s[i] == 'm' ? 60000 : 1000;
      ++i;
    } else {
      return bad("expected a unit h, m, s or ms after each number");
    }
    // 1h30m adds 3600000 and 30 * 60000 = 1800000, which makes 5400000 ms.
    total_ms += n * unit_ms;
    // About 31 years. Longer intervals overflow the nanosecond clock
    // arithmetic of the scheduler (now + k * interval) and would fire at once.
    if (total_ms > 1e12) return bad("too large");
  }
  // Fractions of a millisecond are cut off, so 0.5ms becomes 0 and is refused; an interval of 0
  // would mark the schedule as not being an interval at all.
  auto ms = static_cast<int64_t>(total_ms);
  if (ms <= 0) return bad("the interval must be at least 1ms");
  return std::chrono::milliseconds(ms);
}

// The pieces are views into s and are valid only while its text lives.
std::vector<std::string_view> SplitBlanks(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// An empty result means the descriptor is unknown. Matching is case-sensitive.
std::string_view Descriptor(std::string_view d) {
  if (d == "@yearly" || d == "@annually") return "0 0 0 1 1 *";
  if (d == "@monthly") return "0 0 0 1 * *";
  if (d == "@weekly") return "0 0 0 * * 0";
  if (d == "@daily" || d == "@midnight") return "0 0 0 * * *";
  if (d == "@hourly") return "0 0 * * * *";
  return {};
}

}  // namespace

Result<CronSchedule> ParseCron(std::string_view spec) {
  std::vector<std::string_view> parts = SplitBlanks(spec);
  if (parts.empty()) return Fail(Error("empty cron expression"));
  if (parts[0].starts_with('@')) {
    if (parts[0] == "@every") {
      std::string_view rest = parts.size() == 2 ? parts[1] : std::string_view{};
      if (parts.size() > 2)
        return Fail(MakeError("@every takes one duration, found %d", int(parts.size()) - 1));
      auto d = ParseDuration(rest);
      if (!d) return Fail(d.error());
      CronSchedule s;
      s.interval_ = *d;
      return s;
    }
    std::string_view expanded = parts.size() == 1 ? Descriptor(parts[0]) : std::string_view{};
    if (expanded.empty()) return Fail(MakeError("unrecognized descriptor: %s", std::string(spec)));
    return ParseCron(expanded);
  }
  if (parts.size() != 6) {
    std::vector<std::string> fields(parts.begin(), parts.end());
    return Fail(MakeError("expected exactly 6 fields, found %d: %v", int(parts.size()), fields));
  }

  CronSchedule s;
  const FieldSpec* specs[] = {&kSecond, &kMinute, &kHour, &kDayOfMonth, &kMonth, &kDayOfWeek};
  uint64_t bits[6];
  for (int i = 0; i < 6; ++i) {
    auto b = ParseField(parts[i], *specs[i]);
    if (!b) return Fail(b.error());
    bits[i] = *b;
  }
  s.seconds_ = bits[0];
  s.minutes_ = bits[1];
  s.hours_ = bits[2];
  s.days_ = bits[3];
  s.months_ = bits[4];
  s.weekdays_ = bits[5];
  s.day_star_ = parts[3] == "*" || parts[3] == "?";
  s.weekday_star_ = parts[5] == "*" || parts[5] == "?";

  // With the weekday left open, the chosen days must exist in a chosen month.
  if (!s.day_star_ && s.weekday_star_) {
    bool possible = false;
    // 2000 is a leap year, so 29 February passes while 30 February does not. A restricted weekday
    // needs no such test, since matching the weekday alone is then enough.
    for (int m = 1; m <= 12 && !possible; ++m)
      for (int d = 1; d <= DaysIn(2000, m) && !possible; ++d) possible = s.months_[m] && s.days_[d];
    if (!possible)
      return Fail(MakeError("day-of-month field \"%s\" never occurs in month field \"%s\"",
                            std::string(parts[3]), std::string(parts[4])));
  }
  return s;
}

bool CronSchedule::MatchesDay(const Civil& c) const {
  bool dom = days_[c.day];
  bool dow = weekdays_[Weekday(c)];
  // An open field has all its bits set, so requiring both leaves the decision to the other field.
  if (day_star_ || weekday_star_) return dom && dow;
  return dom || dow;
}

// Returns the first matching reading at or after c, settling month, day, hour, minute and second
// in turn. Moving a larger unit resets the smaller ones, and an overflow starts again at the
// month. For Mondays at 09:30:00, Tuesday 2024-01-02 10:00:00 moves to Monday 2024-01-08 00:00:00,
// then to 09:00:00 and 09:30:00.
std::optional<CronSchedule::Civil> CronSchedule::NextCivil(Civil c) const {
  // A leap day is at most eight years away (2096 -> 2104); nothing else is
  // further once the parser has rejected impossible dates.
  const int last_year = c.year + 12;
  auto next_day = [](Civil& x) {
    // Uses only the date, so it may be called with the hour at 24.
    x = CivilFromSerial(DaysFromCivil(x.year, x.month, x.day) * 86400 + 86400);
  };
wrap:
  if (c.year > last_year) return std::nullopt;
  while (!months_[c.month]) {
    c = Civil{c.year, c.month + 1, 1, 0, 0, 0};
    // Must come before the loop tests months_ again, which has no bit 13.
    if (c.month > 12) {
      c = Civil{c.year + 1, 1, 1, 0, 0, 0};
      goto wrap;
    }
  }
  while (!MatchesDay(c)) {
    c.hour = c.minute = c.second = 0;
    if (++c.day > DaysIn(c.year, c.month)) {
      c.day = 1;
      if (++c.month > 12) c = Civil{c.year + 1, 1, 1, 0, 0, 0};
      goto wrap;
    }
  }
  while (!hours_[c.hour]) {
    c.minute = c.second = 0;
    if (++c.hour == 24) {
      next_day(c);
      goto wrap;
    }
  }
  while (!minutes_[c.minute]) {
    c.second = 0;
    if (++c.minute == 60) {
      // Going through seconds carries past the ends of day, month and year: 23:00 plus 3600 is
      // 00:00 of the next day.
      c = CivilFromSerial(Serial(Civil{c.year, c.month, c.day, c.hour, 0, 0}) + 3600);
      goto wrap;
    }
  }
  while (!seconds_[c.second]) {
    if (++c.second == 60) {
      c = CivilFromSerial(Serial(Civil{c.year, c.month, c.day, c.hour, c.minute, 0}) + 60);
      goto wrap;
    }
  }
  return c;
}

std::optional<WallTime> CronSchedule::Next(WallTime t) const {
  using namespace std::chrono;
  if (IsInterval()) return t + interval_;

  // Start at the first whole second after t, read on the local wall clock.
  std::time_t start = system_clock::to_time_t(floor<seconds>(t) + seconds(1));
  std::tm tm{};
  if (!localtime_r(&start, &tm)) return std::nullopt;
  Civil c{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};

  // Wall-clock times that do not exist, or whose first occurrence has already
  // passed (the repeated hour), are stepped over. Such a stretch is at most a
  // few hours of seconds long.
  for (int guard = 0; guard < 200000; ++guard) {
    std::optional<Civil> cand = NextCivil(c);
    if (!cand) return std::nullopt;
    if (auto at = EarliestInstant(*cand)) {
      WallTime when = system_clock::from_time_t(*at);
      // In the repeated hour a reading resolves to its first pass. At 01:10 of the second pass,
      // 01:30 gives an instant before t and is skipped.
      if (when > t) return when;
    }
    // NextCivil may return c itself, so without the extra second the same reading would come back.
    c = CivilFromSerial(Serial(*cand) + 1);
  }
  return std::nullopt;
}

}  // namespace qos
