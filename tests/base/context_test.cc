/*
 * Checks how contexts end: by cancel, by deadline or through a parent, and how waiters and
 * callbacks learn of it. Ending travels from parent to child and never upwards, and the cause
 * stays readable afterwards. Callers such as the task manager need that to tell a time-out from a
 * stop.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qos {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenButNotParents) {
  Context root = Context::Background();
  Context app = Context::WithCancel(root);
  Context child = Context::WithCancel(app);
  Context grandchild = Context::WithTimeout(child, 1h);
  EXPECT_FALSE(grandchild.done());

  child.Cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  // Its own deadline is an hour off, so the reason comes from the cancelled parent.
  EXPECT_EQ(grandchild.reason(), Context::Reason::kCanceled);
  EXPECT_FALSE(app.done());
  EXPECT_FALSE(root.done());
}

TEST(Context, DeadlineFiresOnItsOwnAndIsToldApartFromCancel) {
  Context app = Context::WithCancel(Context::Background());
  Context run = Context::WithTimeout(app, 50ms);
  EXPECT_FALSE(run.done());
  // The 5 s limit only keeps a broken timer from hanging the test.
  EXPECT_TRUE(run.WaitFor(5s));
  EXPECT_TRUE(run.deadline_exceeded());
  EXPECT_FALSE(app.done());

  Context run2 = Context::WithTimeout(app, 1h);
  app.Cancel();
  EXPECT_TRUE(run2.done());
  EXPECT_FALSE(run2.deadline_exceeded());
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  Context app = Context::WithCancel(Context::Background());
  app.Cancel();
  Context late = Context::WithTimeout(app, 1h);
  EXPECT_TRUE(late.done());
  // A negative time-out is a deadline already passed, not a cancel.
  Context past = Context::WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(past.deadline_exceeded());
}

TEST(Context, WaitAnyReturnsTheEndedOneOrTimesOut) {
  Context a = Context::WithCancel(Context::Background());
  Context b = Context::WithCancel(Context::Background());
  // Neither context has ended, so the time limit gives -1.
  EXPECT_EQ(WaitAny({&a, &b}, SteadyClock::now() + 20ms), -1);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    b.Cancel();
  });
  // The result is the position in the list: b is second, hence 1.
  EXPECT_EQ(WaitAny({&a, &b}), 1);
  t.join();
}

TEST(Context, CallbacksRunOnceAndCanBeRemoved) {
  Context c = Context::WithCancel(Context::Background());
  std::atomic<int> ran{0}, removed{0};
  c.OnDone([&] { ++ran; });
  uint64_t id = c.OnDone([&] { ++removed; });
  c.RemoveOnDone(id);
  c.Cancel();
  // A second cancel must not run the callback again.
  c.Cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(removed.load(), 0);
  c.OnDone([&] { ++ran; });  // already ended: runs at once
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace qos
