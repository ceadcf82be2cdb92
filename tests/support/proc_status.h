// This process's memory figures from /proc, for the tests and benchmarks that
// bound what a step may cost.
#pragma once

#include <cstdint>
#include <string_view>

namespace qos::testing {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
int64_t ProcStatusKb(std::string_view field);

// Sets VmHWM back to the current resident size, so that it shows the peak of
// what follows. False when the kernel refused.
bool ResetPeakRss();

}  // namespace qos::testing
