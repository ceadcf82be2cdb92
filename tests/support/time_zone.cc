/*
 * Swaps the TZ variable and calls tzset() after each change, so the C library picks up the new
 * zone.
 */
#include "support/time_zone.h"

#include <cstdlib>
#include <ctime>

namespace qos::testing {

ScopedTimeZone::ScopedTimeZone(const char* zone) {
  if (const char* old = std::getenv("TZ")) old_ = old;
  setenv("TZ", zone, 1);
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (old_)
    setenv("TZ", old_->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace qos::testing
