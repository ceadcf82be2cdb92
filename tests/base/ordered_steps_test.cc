// RunInOrder: results taken in index order whatever order the steps end in,
// never more steps at once than allowed, a plain loop at parallel 1, and a
// stop that starts nothing more and leaves no step running.
#include "base/ordered_steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qos {
namespace {

using namespace std::chrono_literals;

// Counts steps running at once and the most seen.
struct Gauge {
  std::atomic<int> running{0}, peak{0}, started{0};
  void Enter() {
    ++started;
    int now = ++running;
    for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
  }
  void Leave() { --running; }
};

TEST(RunInOrder, TakesResultsInOrderWithAtMostParallelStepsAtOnce) {
  for (int parallel : {0, 1, 2, 4, 16}) {
    for (size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{40}}) {
      SCOPED_TRACE("parallel " + std::to_string(parallel) + ", count " + std::to_string(count));
      Gauge g;
      std::vector<size_t> taken;
      RunInOrder(
          count, parallel,
          [&](size_t i) {
            g.Enter();
            // Early indices end last: the consumer must wait for them.
            std::this_thread::sleep_for(std::chrono::milliseconds((count - i) % 5));
            g.Leave();
            return i * 10;
          },
          [&](size_t i, size_t result) {
            EXPECT_EQ(result, i * 10);
            taken.push_back(i);
            return true;
          });
      std::vector<size_t> all(count);
      for (size_t i = 0; i < count; ++i) all[i] = i;
      EXPECT_EQ(taken, all);
      EXPECT_LE(g.peak.load(), std::max(parallel, 1));
      EXPECT_EQ(g.running.load(), 0);
    }
  }
}

TEST(RunInOrder, OneAtATimeIsAPlainLoopOnTheCallingThread) {
  std::vector<std::string> seen;
  const auto caller = std::this_thread::get_id();
  RunInOrder(
      3, 1,
      [&](size_t i) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        seen.push_back("produce " + std::to_string(i));
        return i;
      },
      [&](size_t i, size_t) {
        seen.push_back("consume " + std::to_string(i));
        return i < 1;  // stop after the second
      });
  EXPECT_THAT(seen, ::testing::ElementsAre("produce 0", "consume 0", "produce 1", "consume 1"));
}

TEST(RunInOrder, StopStartsNoFurtherStepAndWaitsForThoseInFlight) {
  // Later steps are slow so several are in flight when index 2 stops the run.
  Gauge g;
  std::atomic<int> ended{0};
  std::vector<size_t> taken;
  RunInOrder(
      100, 4,
      [&](size_t i) {
        g.Enter();
        std::this_thread::sleep_for(i < 3 ? 0ms : 30ms);
        g.Leave();
        ++ended;
        return i;
      },
      [&](size_t i, size_t) {
        taken.push_back(i);
        return i < 2;
      });
  EXPECT_THAT(taken, ::testing::ElementsAre(0, 1, 2));
  // Every step that started has ended by the return, the rest never start.
  EXPECT_EQ(ended.load(), g.started.load());
  EXPECT_EQ(g.running.load(), 0);
  EXPECT_LT(g.started.load(), 100);
  const int started = g.started.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(g.started.load(), started);
}

}  // namespace
}  // namespace qos
