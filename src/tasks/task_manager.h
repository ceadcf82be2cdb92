// TaskManager: turns the configured cron entries into running schedules, runs
// every firing's task body under a deadline, raises the time-out alert, and
// owns the nightly log cleanup. One instance lives for the whole process.
//
// Threads: the caller's (StartTasks, Stop), one runner per scheduler, the
// schedulers' timing threads, one wrapper thread and one body thread per
// firing. Bodies are never joined: what they touch (the Config, the kinds'
// state, the body seam) is shared-owned or lives for the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/scheduler.h"
#include "base/thread_annotations.h"
#include "config/config.h"
#include "tasks/effects.h"
#include "tasks/task_kind.h"

namespace qos {

// Test seam: runs a firing's body in place of its kind's class (bodies that
// sleep, fail or count). Empty: the kind's own.
using FiringBody = std::function<Result<void>(const TaskKind& kind, const Firing& firing)>;

// How a firing ended, from the wrapper's point of view.
enum class FiringOutcome {
  kOk,         // the body ended in time and met no failure
  kError,      // the body ended in time, returned an error or met a failure
  kTimedOut,   // the deadline passed first (the body is left running)
  kCancelled,  // the agent stopped first
};

struct FiringEnd {
  FiringOutcome outcome;
  // The body returned an error (the main log's "finished with error" line).
  bool body_error = false;
  // Failures, alerts and flagged ERROR lines the body met (FiringTally).
  int troubles = 0;
};

// Counts running scheduler runners; Wait blocks until none is left.
class WaitGroup {
 public:
  void Add(int n);
  void Done();
  void Wait();

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  int n_ GUARDED_BY(mu_) = 0;
};

class TaskManager {
 public:
  // Derives the application context from ctx. cfg must outlive the manager
  // and every task body.
  TaskManager(const Context& ctx, const Config& cfg, FiringBody body = nullptr);
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;
  // Without an earlier Stop: stops the same way, without the stop line.
  ~TaskManager();

  // Schedules every cronTask entry in order, then the log cleanup. Stops at the
  // first failing entry; schedulers already started keep running.
  Result<void> StartTasks();
  // Cancels the application context, waits for every runner (and with it every
  // in-flight wrapper and cleanup run, not task bodies), logs the stop line.
  void Stop();

  Result<void> StartTask(const Task& task_conf);
  Result<void> StartClearLogs();

  // One firing of kind with task_conf's time-out and delay (task_conf.task_name
  // names it in the time-out alert). Runs the body on a thread of its own and
  // blocks until its result, the deadline or the agent's stop, whichever
  // comes first; logs the outcome as the scheduled firings do. force: the
  // firing writes past the change budget and the rate-drop limit.
  FiringEnd RunFiring(const TaskKind& kind, const Task& task_conf, bool force = false);
  // Posts the time-out alert; returns once it has been posted or has failed.
  void SendTaskTimeOutNotification(const std::string& task_name, int64_t timeout);

  // One run of the cleanup job over "../logs".
  void ExecuteClearLogs();

  // Test seam: the wall clock the cleanup job reads for its expire time.
  void SetClearLogsClock(std::function<std::chrono::system_clock::time_point()> clock) {
    clear_logs_clock_ = std::move(clock);
  }

 private:
  Result<void> StartScheduler(const std::string& name, const std::string& spec,
                              std::function<void()> job);

  const Config& cfg_;
  std::function<std::chrono::system_clock::time_point()> clear_logs_clock_;
  Context ctx_;                    // the application context
  std::shared_ptr<WaitGroup> wg_;  // scheduler runners still running
  Mutex mu_;
  std::vector<std::shared_ptr<Scheduler>> crons_ GUARDED_BY(mu_);
  std::shared_ptr<TaskState> state_;
  std::shared_ptr<const FiringBody> body_;
  bool stopped_ = false;
};

}  // namespace qos
