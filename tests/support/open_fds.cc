/*
 * Counts descriptors by listing /proc/self/fd and polls until the count falls to a baseline.
 */
#include "support/open_fds.h"

#include <dirent.h>

#include "support/temp_root.h"

namespace qos::testing {

int OpenFds() {
  int n = 0;
  // The listing includes opendir's own descriptor.
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

bool FdsBackTo(int baseline, std::chrono::milliseconds limit) {
  return WaitUntil([baseline] { return OpenFds() <= baseline; }, limit);
}

}  // namespace qos::testing
