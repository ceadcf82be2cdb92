// TaskManager: turns the configured cron entries into running schedules, runs
// every firing's task body under a deadline, raises the time-out alert, and
// owns the nightly log cleanup. One instance lives for the whole process.
//
// Threads: the caller's (StartTasks, Stop), one runner per scheduler, the
// schedulers' timing threads, one wrapper thread and one body thread per
// firing. Bodies are never joined: what they touch (Config, QosTask, the task
// body table) is shared-owned or lives for the process.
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
#include "tasks/qos_task.h"

namespace qos {

// The bodies the wrappers call; tests plug in bodies that sleep, fail or
// succeed. DefaultTaskBodies() calls the QosTask operations. Each counts what
// its firing met in the tally it is given.
struct TaskBodies {
  using Body = std::function<Result<void>(QosTask&, const Context&, FiringTallyPtr)>;
  std::function<Result<void>(QosTask&, const Context&, int64_t task_delay, FiringTallyPtr)>
      qos_limit;
  Body qos_queue;
  Body qos_collector;
  Body qos_global_policy;
  Body qos_acl_ip_group;
};
TaskBodies DefaultTaskBodies();

// One row per task kind: everything a firing needs that differs by kind.
struct TaskKind {
  const char* name;      // the cronTask name, "QosLimit"
  const char* log_name;  // the family of its log files, "limitTask"
  // The firing's lines on the main log: the body's error (INFO, %v), the
  // deadline passed first (ERROR, %d the time-out), the agent stopped first
  // (INFO).
  const char* finished_with_error;
  const char* timed_out;
  const char* cancelled;
  // Calls this kind's body; taskDelay is the entry's, defaulted.
  Result<void> (*body)(const TaskBodies&, QosTask&, const Context&, int64_t task_delay,
                       FiringTallyPtr tally);
  // The deadline is taskTimeout plus taskDelay (the body may wait the delay).
  bool deadline_adds_delay;
};

// The five kinds, in the order QosLimit, QosQueue, QosCollector,
// QosAclIpGroup, QosGlobalPolicy.
std::span<const TaskKind> TaskKinds();
// The kind of a cronTask name (exact case), or nullptr.
const TaskKind* FindTaskKind(std::string_view name);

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
  // Derives the application context from ctx and builds the shared QosTask.
  // cfg must outlive the manager and every task body.
  TaskManager(const Context& ctx, const Config& cfg, TaskBodies bodies = DefaultTaskBodies());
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

  Result<void> StartTask(Task task_conf);
  Result<void> StartClearLogs();

  // One firing of kind with taskConf's time-out and delay (taskConf.TaskName
  // names it in the time-out alert). Runs the body on a thread of its own and
  // blocks until its result, the deadline or the agent's stop, whichever
  // comes first; logs the outcome as the scheduled firings do.
  FiringEnd RunFiring(const TaskKind& kind, const Task& task_conf);
  // Posts the time-out alert; returns once it has been posted or has failed.
  void SendTaskTimeOutNotification(const std::string& task_name, int64_t timeout);

  // One run of the cleanup job over "../logs".
  void ExecuteClearLogs();

  const Config& cfg;
  // Test seam: the wall clock the cleanup job reads for its expire time.
  std::function<std::chrono::system_clock::time_point()> clear_logs_clock;

 private:
  Result<void> StartScheduler(const std::string& name, const std::string& spec,
                              std::function<void()> job);

  Context ctx_;                    // the application context
  std::shared_ptr<WaitGroup> wg_;  // scheduler runners still running
  Mutex mu_;
  std::vector<std::shared_ptr<Scheduler>> crons_ GUARDED_BY(mu_);
  std::shared_ptr<QosTask> qos_task_;
  std::shared_ptr<const TaskBodies> bodies_;
  bool stopped_ = false;
};

}  // namespace qos
