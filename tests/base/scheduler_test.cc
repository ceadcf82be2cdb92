#include "base/scheduler.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_root.h"

namespace qos {
namespace {

using namespace std::chrono_literals;

// Counts runs of a job that keeps each run busy for `hold`.
struct Probe {
  explicit Probe(std::chrono::milliseconds hold) : hold(hold) {}

  void Run() {
    {
      std::lock_guard lk(mu);
      ++started;
      ++running;
      max_running = std::max(max_running, running);
      cv.notify_all();
    }
    std::this_thread::sleep_for(hold);
    std::lock_guard lk(mu);
    --running;
    ++finished;
    cv.notify_all();
  }
  // Waits (bounded) until `n` runs have started.
  bool WaitStarted(int n, std::chrono::seconds limit = 20s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return started >= n; });
  }
  int Started() {
    std::lock_guard lk(mu);
    return started;
  }

  const std::chrono::milliseconds hold;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, running = 0, finished = 0, max_running = 0;
};

TEST(Scheduler, FiringsOverlapAndStopWaitsForRunningJobs) {
  Probe probe(2500ms);  // each run outlasts the one-second schedule
  Scheduler s;
  ASSERT_TRUE(s.AddFunc("* * * * * *", [&] { probe.Run(); }).has_value());
  s.Start();
  ASSERT_TRUE(probe.WaitStarted(3));
  {
    std::lock_guard lk(probe.mu);
    EXPECT_GE(probe.max_running, 2) << "a firing waited for the previous run";
    EXPECT_GE(probe.running, 1);
  }

  s.Stop();
  int started_at_stop;
  {
    std::lock_guard lk(probe.mu);
    started_at_stop = probe.started;
    EXPECT_EQ(probe.running, 0) << "Stop returned before its running jobs";
    EXPECT_EQ(probe.finished, probe.started);
  }
  EXPECT_EQ(s.Running(), 0);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(probe.Started(), started_at_stop) << "a firing began after Stop";
}

TEST(Scheduler, IntervalEntriesAndEntriesAddedWhileRunning) {
  Probe every(0ms), later(0ms);
  Scheduler s;
  ASSERT_TRUE(s.AddFunc("@every 100ms", [&] { every.Run(); }).has_value());
  s.Start();
  EXPECT_TRUE(every.WaitStarted(3));
  ASSERT_TRUE(s.AddFunc("@every 50ms", [&] { later.Run(); }).has_value());
  EXPECT_TRUE(later.WaitStarted(2));
  s.Stop();
}

TEST(Scheduler, RejectsBadExpressionsWithTheParserText) {
  Scheduler s;
  auto r = s.AddFunc("0 */5 * * *", [] {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "expected exactly 6 fields, found 5: [0 */5 * * *]");
  auto ok1 = s.AddFunc("@hourly", [] {});
  auto ok2 = s.AddFunc("0 0 0 * * *", [] {});
  ASSERT_TRUE(ok1 && ok2);
  EXPECT_NE(*ok1, *ok2);
}

TEST(Scheduler, StopIsIdempotentAndFinal) {
  Probe probe(0ms);
  Scheduler never;
  never.Stop();  // without Start
  never.Stop();

  Scheduler s;
  ASSERT_TRUE(s.AddFunc("@every 20ms", [&] { probe.Run(); }).has_value());
  s.Stop();
  s.Start();  // a stopped scheduler stays stopped
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(probe.Started(), 0);

  // Two threads stopping at once both return after the running job.
  Probe slow(300ms);
  Scheduler busy;
  ASSERT_TRUE(busy.AddFunc("@every 10ms", [&] { slow.Run(); }).has_value());
  busy.Start();
  ASSERT_TRUE(slow.WaitStarted(1));
  std::thread other([&] { busy.Stop(); });
  busy.Stop();
  other.join();
  std::lock_guard lk(slow.mu);
  EXPECT_EQ(slow.running, 0);
}

// Threads of this process named `name` (their comm).
std::vector<pid_t> ThreadsNamed(const std::string& name) {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc/self/task");
  while (const dirent* e = dir ? ::readdir(dir) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    if (std::getline(comm, n) && n == name) out.push_back(static_cast<pid_t>(std::stol(e->d_name)));
  }
  if (dir) ::closedir(dir);
  return out;
}

// A thread sent SIGUSR1 stays in this handler until a byte arrives on the pipe.
int g_hold_pipe[2] = {-1, -1};
extern "C" void HoldUntilReleased(int) {
  const int saved = errno;
  char b;
  while (::read(g_hold_pipe[0], &b, 1) < 0) {
  }
  errno = saved;
}

TEST(Scheduler, LoopsBehindTellsAWaitingLoopFromAWedgedOne) {
  using testing::WaitUntil;
  // Waiting for a firing an hour away is not falling behind, however long
  // the wait: the loop promised to come round within its longest sleep.
  Scheduler idle;
  ASSERT_TRUE(idle.AddFunc("@every 1h", [] {}).has_value());
  idle.Start();
  ASSERT_EQ(ThreadsNamed("qos-cron").size(), 1u);
  // Once it sleeps, it has promised to come round within 30 s.
  EXPECT_TRUE(WaitUntil([] { return Scheduler::LoopsBehind(SteadyClock::now() + 25s, 0s) == 0; }));
  EXPECT_EQ(Scheduler::LoopsBehind(SteadyClock::now() + 10min, 0s), 1)
      << "a loop that never came round";
  idle.Stop();
  EXPECT_EQ(Scheduler::LoopsBehind(SteadyClock::now() + 10min, 0s), 0)
      << "a stopped scheduler is not watched";

  // A loop held inside its thread falls behind and catches up once let go.
  ASSERT_EQ(::pipe(g_hold_pipe), 0);
  struct sigaction sa{}, old{};
  sa.sa_handler = HoldUntilReleased;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  Scheduler busy;
  ASSERT_TRUE(busy.AddFunc("* * * * * *", [] {}).has_value());
  busy.Start();
  auto cron = ThreadsNamed("qos-cron");
  ASSERT_EQ(cron.size(), 1u);
  EXPECT_EQ(Scheduler::LoopsBehind(SteadyClock::now(), 2s), 0);
  ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), cron[0], SIGUSR1), 0);
  EXPECT_TRUE(WaitUntil([] { return Scheduler::LoopsBehind(SteadyClock::now(), 2s) == 1; }));
  ASSERT_EQ(::write(g_hold_pipe[1], "x", 1), 1);
  EXPECT_TRUE(WaitUntil([] { return Scheduler::LoopsBehind(SteadyClock::now(), 2s) == 0; }));
  busy.Stop();
  ::sigaction(SIGUSR1, &old, nullptr);
  ::close(g_hold_pipe[0]);
  ::close(g_hold_pipe[1]);
}

}  // namespace
}  // namespace qos
