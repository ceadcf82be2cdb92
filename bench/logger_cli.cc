// Log lines per second, ours against the plainest logger that does the same
// work per line (time stamp, a size check on the open file, one write).
//
//   logger_cli ours|plain DIR LINES THREADS
//
// Each of THREADS threads writes LINES/THREADS lines of ~100 bytes into DIR.
// Prints lines_per_s over the whole run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"

namespace qos {
namespace {

// The plain logger: one mutex, one file, strftime + fstat + write per line.
class PlainLogger {
 public:
  explicit PlainLogger(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)) {}
  void Line(const std::string& message) {
    std::lock_guard lk(mu_);
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    const size_t n = std::strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S] ", &tm);
    struct stat st{};
    if (::fstat(fd_, &st) != 0 || st.st_size >= kMaxLogFileSize) return;
    std::string line;
    line.reserve(n + message.size() + 8);
    line.append(stamp, n);
    line += "[INFO] ";
    line += message;
    line += '\n';
    [[maybe_unused]] ssize_t w = ::write(fd_, line.data(), line.size());
  }

 private:
  std::mutex mu_;
  int fd_;
};

int Run(int argc, char** argv) {
  if (argc != 5) return std::fputs("usage: logger_cli ours|plain DIR LINES THREADS\n", stderr), 2;
  const std::string mode = argv[1], dir = argv[2];
  const long lines = std::atol(argv[3]);
  const int threads = std::max(1, std::atoi(argv[4]));
  Logger ours(Level::kInfo, dir, "bench");
  PlainLogger plain(dir + "/plain.log");
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (long i = t; i < lines; i += threads) {
        // ~71 bytes of message after the ~29-byte stamp and level.
        if (mode == "ours")
          ours.Infof("设置限速 interface %s cir %d on switch %s done", "100GE1/0/12", i,
                     "10.1.2.3");
        else
          plain.Line(
              Strf("设置限速 interface %s cir %d on switch %s done", "100GE1/0/12", i, "10.1.2.3"));
      }
    });
  }
  for (auto& th : pool) th.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("lines_per_s=%.0f\n", static_cast<double>(lines) / s);
  return 0;
}

}  // namespace
}  // namespace qos

int main(int argc, char** argv) { return qos::Run(argc, argv); }
