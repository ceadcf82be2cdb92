/*
 * Samples the running process through /proc and a few system calls and returns each figure as its
 * own metric family. Collect keeps nothing between calls: it parses one snapshot of the stat file,
 * then counts descriptors, then asks for the descriptor limit. A figure whose source cannot be
 * read is left out, so the result can be shorter than usual.
 */
#include "metrics/process_collector.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace qos::metrics {

namespace {

using prometheus::MetricFamily;
using prometheus::MetricType;

// Only Counter selects the counter slot; any other type is written to the gauge slot.
MetricFamily One(std::string name, std::string help, MetricType type, double value) {
  prometheus::ClientMetric m;
  if (type == MetricType::Counter)
    m.counter.value = value;
  else
    m.gauge.value = value;
  return MetricFamily{std::move(name), std::move(help), type, {m}};
}

// Returns -1 when the directory cannot be opened, which the caller takes as "no figure". With
// descriptors 0, 1, 2 open and the stream on 3, four entries are counted and 3 is returned.
int OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n - 1;  // the directory stream's own descriptor
}

// Seconds since the epoch the system booted at ("btime" of /proc/stat).
double BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    // Drops the rest of the line, so key is the first word of a line on each turn and a value is
    // never taken for a key.
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace

std::vector<MetricFamily> ProcessCollector::Collect() const {
  std::vector<MetricFamily> out;
  // /proc/self/stat: the command name may hold spaces, so fields are counted
  // from the closing parenthesis (field 3 follows it).
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The last parenthesis is the right one, since the command name may itself contain ')'.
  const size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(fields)),
                               std::istream_iterator<std::string>());
    // f[0] is field 3 (state); field k is f[k - 3].
    if (f.size() >= 22) {
      // Times in this file are in clock ticks and resident memory is in pages, so both need the
      // system's units. The size check above covers f[21], the highest index used.
      const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
      const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
      // Fields 14 and 15, user and system ticks: 250 and 50 at 100 ticks a second give 3 seconds.
      out.push_back(One("process_cpu_seconds_total", "User and system CPU time spent in seconds.",
                        MetricType::Counter, (std::stod(f[11]) + std::stod(f[12])) / tick));
      out.push_back(One("process_threads", "Number of OS threads in the process.",
                        MetricType::Gauge, std::stod(f[17])));
      // Field 22 counts ticks from boot to process start, hence the boot time added to it.
      out.push_back(One("process_start_time_seconds",
                        "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
                        BootTime() + std::stod(f[19]) / tick));
      out.push_back(One("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                        MetricType::Gauge, std::stod(f[20])));
      out.push_back(One("process_resident_memory_bytes", "Resident memory size in bytes.",
                        MetricType::Gauge, std::stod(f[21]) * page));
    }
  }
  if (int fds = OpenFds(); fds >= 0)
    out.push_back(
        One("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, fds));
  // The soft limit is reported, the one at which opening a descriptor starts to fail.
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0)
    out.push_back(One("process_max_fds", "Maximum number of open file descriptors.",
                      MetricType::Gauge, static_cast<double>(lim.rlim_cur)));
  return out;
}

}  // namespace qos::metrics
