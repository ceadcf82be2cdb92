#include "base/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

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
      maxRunning = std::max(maxRunning, running);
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
  int started = 0, running = 0, finished = 0, maxRunning = 0;
};

TEST(Scheduler, FiringsOverlapAndStopWaitsForRunningJobs) {
  Probe probe(2500ms);  // each run outlasts the one-second schedule
  Scheduler s;
  ASSERT_TRUE(s.AddFunc("* * * * * *", [&] { probe.Run(); }).has_value());
  s.Start();
  ASSERT_TRUE(probe.WaitStarted(3));
  {
    std::lock_guard lk(probe.mu);
    EXPECT_GE(probe.maxRunning, 2) << "a firing waited for the previous run";
    EXPECT_GE(probe.running, 1);
  }

  s.Stop();
  int startedAtStop;
  {
    std::lock_guard lk(probe.mu);
    startedAtStop = probe.started;
    EXPECT_EQ(probe.running, 0) << "Stop returned before its running jobs";
    EXPECT_EQ(probe.finished, probe.started);
  }
  EXPECT_EQ(s.Running(), 0);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(probe.Started(), startedAtStop) << "a firing began after Stop";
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

}  // namespace
}  // namespace qos
