// The cron parser, and the schedules it accepts: a parsed schedule must fire
// (the parser refuses the ones that never do), strictly after the time asked
// about, and nothing may fire between a time and its next firing.
//
// Local time is a zone with daylight saving, so the skipped and repeated
// hours are on the path.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "base/cron.h"

namespace {

using namespace std::chrono;

void Check(bool ok, const char* what, std::string_view expr) {
  if (!ok) {
    fprintf(stderr, "cron_fuzz: %s for \"%.*s\"\n", what, static_cast<int>(expr.size()),
            expr.data());
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view expr(reinterpret_cast<const char*>(data), size);
  auto sched = qos::ParseCron(expr);
  if (!sched) return 0;
  // 2025-03-30 00:59:58 UTC, just before the spring change in Berlin; then
  // the autumn change; then an ordinary day.
  const qos::WallTime starts[] = {qos::WallTime(seconds(1743296398)),
                                  qos::WallTime(seconds(1761436798)),
                                  qos::WallTime(seconds(1749000000) + milliseconds(123))};
  for (qos::WallTime t : starts) {
    for (int i = 0; i < 4; ++i) {
      auto next = sched->Next(t);
      Check(next.has_value(), "an accepted schedule never fires", expr);
      Check(*next > t, "a firing not after the time asked about", expr);
      // Intervals count from whenever they are asked (the scheduler's start).
      const qos::WallTime mid = t + (*next - t) / 2;
      if (sched->IsInterval()) {
        Check(*next - t == sched->interval(), "an interval not its length", expr);
      } else if (mid > t && mid < *next) {
        Check(sched->Next(mid) == next, "a firing skipped or invented", expr);
      }
      t = *next;
    }
  }
  return 0;
}
