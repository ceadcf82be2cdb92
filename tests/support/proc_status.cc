/*
 * Reads and resets memory figures through files under /proc/self.
 */
#include "support/proc_status.h"

#include <fstream>
#include <string>

namespace qos::testing {

int64_t ProcStatusKb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  // The colon stops a field from matching a longer name that starts with it.
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) return std::stoll(line.substr(prefix.size()));
  return -1;
}

bool ResetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  // Without the flush, a refused write would not show in the stream state yet.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace qos::testing
