// The built agent's metrics listener under the clients an attacker on the pod
// network would hold: clients that send a header a byte at a time and never
// end it, and thousands of connections that send nothing. Each is opened
// again as soon as the agent closes it, so the flood never lets up. Scrapes
// meanwhile must answer within a liveness probe's budget, and the agent's
// descriptors, threads and memory must stay bounded.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_root.h"

namespace qos::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kAgent = std::string(QOS_BINARY_DIR) + "/qos-agent";

// The test holds every flood connection itself, and its scrapes and slow
// clients beside them.
constexpr rlim_t kTestDescriptors = 2'200;

int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in sa{.sin_family = AF_INET,
                 .sin_port = htons(static_cast<uint16_t>(port)),
                 .sin_addr = {htonl(INADDR_LOOPBACK)}};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes with a reset: the agent's end is freed at once rather than left in
// TIME_WAIT, so thousands of reconnections do not use up the loopback ports.
void Abort(int fd) {
  linger now{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(fd);
}

// Clients that send a request line, then one header byte every 100 ms, and
// never end the header.
class SlowHeaderClients {
 public:
  SlowHeaderClients(int port, int count) : port_(port), fds_(count, -1) {
    thread_ = std::thread([this] { Run(); });
  }
  ~SlowHeaderClients() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) Abort(fd);
  }

 private:
  void Run() {
    static const std::string kStart = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    while (!stop_) {
      for (int& fd : fds_) {
        if (fd >= 0 && ::send(fd, "x", 1, MSG_NOSIGNAL) != 1) {
          Abort(fd);
          fd = -1;
        }
        if (fd < 0 && (fd = ConnectTo(port_)) >= 0)
          ::send(fd, kStart.data(), kStart.size(), MSG_NOSIGNAL);
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  const int port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Connections that send nothing; each one the agent ends is opened again.
class IdleFlood {
 public:
  IdleFlood(int port, int count) : port_(port) {
    for (int fd; std::ssize(fds_) < count && (fd = ConnectTo(port)) >= 0;) fds_.push_back(fd);
    opened_ = static_cast<int>(fds_.size());
    thread_ = std::thread([this] { Run(); });
  }
  ~IdleFlood() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) Abort(fd);
  }
  int Opened() const { return opened_; }

 private:
  void Run() {
    std::vector<pollfd> polled(fds_.size());
    while (!stop_) {
      for (size_t i = 0; i < fds_.size(); ++i) polled[i] = {fds_[i], POLLIN, 0};
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (polled[i].revents == 0) continue;
        char byte;
        if (::recv(fds_[i], &byte, 1, MSG_DONTWAIT) > 0) continue;  // never comes: we sent nothing
        Abort(fds_[i]);
        fds_[i] = ConnectTo(port_);  // -1 leaves the slot out of the poll
      }
    }
  }

  const int port_;
  std::vector<int> fds_;
  int opened_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// GET /metrics with one deadline over the connect, the request and the whole
// answer. "" when a 200 with the metrics came in time, else what went wrong.
std::string ScrapeWithin(int port, std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sa{.sin_family = AF_INET,
                 .sin_port = htons(static_cast<uint16_t>(port)),
                 .sin_addr = {htonl(INADDR_LOOPBACK)}};
  auto wait = [&](short events) {
    pollfd p{fd, events, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1;
  };
  std::string problem;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 &&
      (errno != EINPROGRESS || !wait(POLLOUT)))
    problem = "no connection";
  static const std::string kRequest =
      "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (problem.empty() &&
      ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != std::ssize(kRequest))
    problem = "request not sent";
  std::string answer;
  while (problem.empty()) {
    if (!wait(POLLIN)) {
      problem = "no whole answer";
      break;
    }
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (problem.empty() && (!answer.starts_with("HTTP/1.1 200") ||
                          answer.find("\nqos_build_info{") == std::string::npos))
    problem = "answer: " + answer.substr(0, 80);
  return problem;
}

// The agent's open descriptors, threads and resident KiB, from /proc.
struct Usage {
  int fds = 0;
  int threads = 0;
  long rss_kb = 0;
};

int Entries(const std::string& dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

Usage UsageOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Usage u{.fds = Entries(proc + "/fd"), .threads = Entries(proc + "/task")};
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) u.rss_kb = std::stol(line.substr(6));
  return u;
}

// Samples the agent's usage every 20 ms and keeps the peaks.
class PeakUsage {
 public:
  explicit PeakUsage(pid_t pid) : pid_(pid), thread_([this] { Run(); }) {}
  ~PeakUsage() { Stop(); }
  Usage Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    return peak_;
  }

 private:
  void Run() {
    while (!stop_) {
      Usage u = UsageOf(pid_);
      peak_ = {std::max(peak_.fds, u.fds), std::max(peak_.threads, u.threads),
               std::max(peak_.rss_kb, u.rss_kb)};
      std::this_thread::sleep_for(20ms);
    }
  }

  const pid_t pid_;
  Usage peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sets this process's soft descriptor limit for its life; children started
// meanwhile inherit it.
class ScopedFdLimit {
 public:
  explicit ScopedFdLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit now = old_;
    now.rlim_cur = soft;
    applied_ = ::setrlimit(RLIMIT_NOFILE, &now) == 0;
  }
  ~ScopedFdLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  bool Applied() const { return applied_; }

 private:
  rlimit old_{};
  bool applied_ = false;
};

int MetricsPort(const AgentRoot& root) {
  static const std::regex kLine("INFO Serving metrics on http://127\\.0\\.0\\.1:(\\d+)/metrics");
  for (const std::string& m : LogMessages(root.MainLog()))
    if (std::smatch mt; std::regex_match(m, mt, kLine)) return std::stoi(mt[1]);
  return 0;
}

int Somaxconn() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int n = 0;
  in >> n;
  return n;
}

TEST(MetricsListenerFlood, ScrapesAnswerAndUsageStaysBoundedWhileFlooded) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < kTestDescriptors)
    GTEST_SKIP() << "the flood needs " << kTestDescriptors
                 << " descriptors in the test; its hard limit is " << own.rlim_max;
  if (Somaxconn() < 2'048)
    GTEST_SKIP() << "net.core.somaxconn is " << Somaxconn()
                 << ": the kernel refuses to queue 2,000 connections for any listener";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  struct Case {
    const char* name;
    int slow_clients;
    int idle_connections;
    rlim_t agent_fd_limit;  // systemd's default soft limit, and a tight one
    std::chrono::milliseconds deadline;
    // Connections the listener may hold at once: a worker's each (an eighth
    // of the limit, at most 128), 8 queued, one in the acceptor's hand.
    int listener_fds;
  };
  const Case cases[] = {
      {"4 slow-header clients", 4, 0, 1024, 2s, 128 + 8 + 1},
      {"2,000 idle connections", 0, 2'000, 1024, 2s, 128 + 8 + 1},
      {"both at once", 4, 2'000, 1024, 2s, 128 + 8 + 1},
      // Fewer workers: the queue drains a quarter as fast, and the flood
      // still leaves most descriptors to the switch sessions.
      {"2,000 idle connections, 256 descriptors", 0, 2'000, 256, 10s, 32 + 8 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRoot root;
    root.WriteConfig(
        "netconfUserConfig:\n  username: admin\n  password: secret\n"
        "cronTask:\n  - {enable: true, task: QosQueue, cronExpression: '0 0 0 1 1 *'}\n"
        "metrics:\n  listen: 127.0.0.1:0\n");
    std::optional<Subprocess> agent;
    {
      ScopedFdLimit limit(c.agent_fd_limit);
      ASSERT_TRUE(limit.Applied());
      agent.emplace(kAgent, std::vector<std::string>{}, root.Bin());
    }
    ASSERT_TRUE(WaitUntil([&] { return MetricsPort(root) > 0 || !agent->Running(); }))
        << root.MainLog();
    const int port = MetricsPort(root);
    ASSERT_GT(port, 0) << root.MainLog() << agent->Stderr();
    ASSERT_EQ(ScrapeWithin(port, 2s), "");
    std::this_thread::sleep_for(100ms);  // the scrape's connection closed
    const Usage before = UsageOf(agent->pid());

    PeakUsage peak(agent->pid());
    int scrapes = 0;
    Clock::duration slowest{};
    {
      SlowHeaderClients slow(port, c.slow_clients);
      IdleFlood idle(port, c.idle_connections);
      ASSERT_EQ(idle.Opened(), c.idle_connections);
      for (auto end = Clock::now() + 3s; Clock::now() < end || scrapes < 2; ++scrapes) {
        const auto start = Clock::now();
        EXPECT_EQ(ScrapeWithin(port, c.deadline), "") << "scrape " << scrapes;
        slowest = std::max(slowest, Clock::now() - start);
        std::this_thread::sleep_for(100ms);
      }
    }
    const Usage most = peak.Stop();
    std::printf(
        "%s: %d scrapes, slowest %.2f s; agent descriptors %d -> peak %d, threads %d -> %d, "
        "RSS %ld -> %ld KiB\n",
        c.name, scrapes, std::chrono::duration<double>(slowest).count(), before.fds, most.fds,
        before.threads, most.threads, before.rss_kb, most.rss_kb);
    // A scrape in flight also holds what it reads of /proc/self (the process
    // collector's stat file and fd directory) when the peak is sampled.
    constexpr int kScrapeProcFiles = 3;
    EXPECT_LE(most.fds - before.fds, c.listener_fds + kScrapeProcFiles);
    EXPECT_EQ(most.threads, before.threads) << "the listener's threads all start with it";
    // Workers touch their stacks and buffers as they first serve: 3 MiB seen with
    // slow-header clients, 12 MiB under ASan.
    EXPECT_LE(most.rss_kb - before.rss_kb, 32 * 1024);
    // Nothing kept once the flood is gone.
    EXPECT_TRUE(WaitUntil([&] { return UsageOf(agent->pid()).fds <= before.fds; }, 5s))
        << UsageOf(agent->pid()).fds << " descriptors, " << before.fds << " before";
    EXPECT_EQ(ScrapeWithin(port, 2s), "");

    agent->Signal(SIGTERM);
    EXPECT_EQ(ExitCode(agent->Wait(30s)), 0) << agent->Stderr();
  }
}

}  // namespace
}  // namespace qos::testing
