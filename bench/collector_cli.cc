// The IP-MAC collector's work for one firing at a given table size, in a fresh
// process: decode a core switch's ARP reply and two access switches' MAC
// replies, sort and join them, encode the report. Run it at several sizes to
// see how time and peak memory grow.
//
//   collector_cli ENTRIES ITERS
//
// Prints ms (median per firing), first_ms, and peak_kb (VmHWM of the process,
// the replies' text included; the peak is reset once the replies are made).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "collector_work.h"
#include "support/proc_status.h"

namespace qos {
namespace {

int Run(int argc, char** argv) {
  if (argc != 3) return std::fputs("usage: collector_cli ENTRIES ITERS\n", stderr), 2;
  const int n = std::atoi(argv[1]), iters = std::max(1, std::atoi(argv[2]));
  const bench::CollectorReplies replies = bench::MakeCollectorReplies(n, true);
  (void)testing::ResetPeakRss();
  std::vector<double> ms;
  size_t reported = 0;
  for (int it = 0; it < iters; ++it) {
    const auto t0 = std::chrono::steady_clock::now();
    bench::CollectorFiring firing;
    if (auto fired = bench::FireCollector(replies, firing); !fired)
      return std::fprintf(stderr, "%s\n", fired.error().text().c_str()), 1;
    reported = firing.reported;
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  const double first = ms.front();
  std::sort(ms.begin(), ms.end());
  std::printf("entries=%d reported=%zu ms=%.3f first_ms=%.3f peak_kb=%ld\n", n, reported,
              ms[ms.size() / 2], first, static_cast<long>(testing::ProcStatusKb("VmHWM")));
  return 0;
}

}  // namespace
}  // namespace qos

int main(int argc, char** argv) { return qos::Run(argc, argv); }
