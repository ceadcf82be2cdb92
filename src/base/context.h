// Cancellation contexts with optional deadlines, in the spirit of Go's context.
//
// A Context is a cheap handle to shared state. It ends once, by cancel(), by
// its deadline passing, or by its parent ending; children end with their
// parent. Every method is safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

namespace qos {

using SteadyClock = std::chrono::steady_clock;

// A configured number of seconds as a duration that can be added to the
// clock: anything beyond ten years counts as ten years (more would overflow
// the clock's nanoseconds).
inline std::chrono::seconds BoundedSeconds(int64_t s) {
  constexpr int64_t kTenYears = int64_t{10} * 365 * 24 * 3600;
  return std::chrono::seconds(s < kTenYears ? s : kTenYears);
}

class Context {
 public:
  enum class Reason { kNone, kCanceled, kDeadlineExceeded };
  struct State;

  // A context that never ends unless cancelled.
  static Context Background();
  // A child that ends when cancel() is called or the parent ends.
  static Context WithCancel(const Context& parent);
  // A child that also ends when the deadline passes.
  static Context WithDeadline(const Context& parent, SteadyClock::time_point deadline);
  static Context WithTimeout(const Context& parent, SteadyClock::duration timeout);

  // Ends the context (and its children) with Reason::kCanceled. Idempotent.
  void Cancel() const;
  // Non-blocking: has the context ended?
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  bool done() const;
  // Why it ended; kNone while it runs. A child ended by its parent takes the
  // parent's reason.
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  Reason reason() const;
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  bool deadline_exceeded() const { return reason() == Reason::kDeadlineExceeded; }
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  std::optional<SteadyClock::time_point> deadline() const;

  // Blocks until the context ends or the time passes; returns done().
  bool WaitUntil(SteadyClock::time_point until) const;
  bool WaitFor(SteadyClock::duration d) const { return WaitUntil(SteadyClock::now() + d); }
  void Wait() const;

  // Runs f once when the context ends, on the thread that ends it (or at once
  // when it has already ended). Returns an id for remove_on_done; f must not
  // block for long.
  uint64_t OnDone(std::function<void()> f) const;
  // Forgets a callback that has not run yet.
  void RemoveOnDone(uint64_t id) const;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Waits until one of the contexts ends, or until `until` passes. Returns the
// index of an ended context (the lowest when several have), or -1 on time-out.
int WaitAny(std::initializer_list<const Context*> ctxs,
            std::optional<SteadyClock::time_point> until = std::nullopt);

}  // namespace qos
