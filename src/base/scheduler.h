// A cron scheduler: one timing thread, and a new thread for every firing.
//
// Firings are neither skipped nor queued: when a job is still running at its
// next firing, the new firing starts beside it, so runs of one job overlap.
// A firing that falls due while the process was held up (a suspended machine,
// the wall clock set forward) runs once, not once per missed time.
//
// Cron entries follow the wall clock (see cron.h); @every entries fire at
// start + k * interval on the monotonic clock, measured from Start(), or from
// the moment of adding for an entry added to a running scheduler.
//
// Thread-safety: every method may be called from any thread. Jobs run on
// threads of their own and must not call Stop() of their own scheduler.
//
// The timing thread is named "qos-cron", firing threads "qos-firing" (threads
// they start inherit it). The timing thread tells, on each turn of its loop,
// by when it means to come round again, so a watchdog can tell a scheduler
// waiting for its next firing (alive) from one held inside its loop (stuck).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/cron.h"
#include "base/error.h"

namespace qos {

class Scheduler {
 public:
  Scheduler();
  // Stops (see Stop) if that has not happened yet.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job under a cron expression or descriptor; the parser's error comes
  // back unchanged when the expression is rejected. Returns the entry's id.
  Result<int> AddFunc(std::string_view spec, std::function<void()> job);

  // Starts the timing thread. Only the first call does anything; a stopped
  // scheduler does not start again.
  void Start();

  // No firing begins after Stop starts; it returns once every firing that was
  // already running has returned. Idempotent; safe without Start.
  void Stop();

  // Number of firings whose job is running now.
  int Running() const;

  // Started, not yet stopping schedulers whose timing thread is more than
  // slack behind: awake since, or meant to wake at, a moment before
  // now - slack. Never blocks on a scheduler's lock.
  static int LoopsBehind(SteadyClock::time_point now, SteadyClock::duration slack);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace qos
