// Sets the process's time zone (TZ) for its lifetime and restores the old
// value (or its absence) afterwards, so local-time results do not depend on
// the machine.
//
//   ScopedTimeZone zone("America/New_York");
#pragma once

#include <optional>
#include <string>

namespace qos::testing {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace qos::testing
