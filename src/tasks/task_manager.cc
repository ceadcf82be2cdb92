#include "tasks/task_manager.h"

#include <exception>
#include <system_error>
#include <thread>

#include "alert/dingtalk.h"
#include "base/metrics_hooks.h"
#include "base/strf.h"
#include "log/logger.h"

namespace qos {

namespace {

// Holds the one result of a body; putting never blocks, and a result put after
// the wrapper has returned is simply dropped with the slot. A result that
// arrives after the firing's context has ended is late: the wrapper treats the
// firing as timed out or cancelled, as it would had it woken first.
struct ResultSlot {
  Mutex mu;
  Result<void> result GUARDED_BY(mu);
  bool late GUARDED_BY(mu) = false;
  // Used as an event, so that WaitAny can wait for it together with the deadline. It hangs off
  // Background rather than the application context; otherwise a stop would look like a result that
  // had arrived.
  Context ready = Context::WithCancel(Context::Background());

  void Put(Result<void> e, bool arrived_late) {
    {
      MutexLock lk(mu);
      result = std::move(e);
      late = arrived_late;
    }
    // Comes after the fields are written and the lock is released: a waiter that sees ready ended
    // finds the result complete.
    ready.Cancel();
  }
};

}  // namespace

void WaitGroup::Add(int n) {
  MutexLock lk(mu_);
  n_ += n;
}

void WaitGroup::Done() {
  MutexLock lk(mu_);
  // Notifies while holding the lock, so a waiter cannot miss the change between testing the count
  // and going to sleep.
  if (--n_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  MutexLock lk(mu_);
  while (n_ > 0) cv_.wait(lk);
}

TaskManager::TaskManager(const Context& root, const Config& cfg, FiringBody body)
    : cfg_(cfg),
      ctx_(Context::WithCancel(root)),
      wg_(std::make_shared<WaitGroup>()),
      state_(std::make_shared<TaskState>()),
      body_(std::make_shared<const FiringBody>(std::move(body))) {}

// Scheduled jobs capture this, so the runners must have finished before the members are destroyed.
// After Stop that has already happened.
TaskManager::~TaskManager() {
  if (stopped_) return;
  ctx_.Cancel();
  wg_->Wait();
}

Result<void> TaskManager::StartTasks() {
  for (const Task& t : cfg_.cron_task) {
    if (auto err = StartTask(t); !err)
      return Fail(MakeError("failed to start task %s: %w", t.task_name, err.error()));
  }
  if (auto err = StartClearLogs(); !err)
    return Fail(MakeError("failed to start clear logs: %w", err.error()));
  return Ok();
}

Result<void> TaskManager::StartTask(const Task& task_conf) {
  if (task_conf.cron_expression.empty()) return Fail(Error("cronExpression is empty"));
  if (!task_conf.enable) {
    Std().Infof("%s %s", task_conf.task_name, "task is not enabled, skip starting");
    return Ok();
  }
  const std::string& name = task_conf.task_name;
  const TaskKind* kind = FindTaskKind(name);
  if (!kind) {
    Error err = MakeError("unknown task type: %s", name);
    Std().Errorf("Task %s initialization failed: %v", name, err);
    return Fail(err);
  }
  return StartScheduler(name, task_conf.cron_expression,
                        [this, kind, task_conf] { RunFiring(*kind, task_conf); });
}

Result<void> TaskManager::StartScheduler(const std::string& name, const std::string& spec,
                                         std::function<void()> job) {
  auto sched = std::make_shared<Scheduler>();
  // A bad expression returns here, before the scheduler is recorded or counted.
  if (auto added = sched->AddFunc(spec, std::move(job)); !added) {
    Std().Errorf("%s Task failed to add cron job: %v", name, added.error());
    return Fail(added.error());
  }
  {
    MutexLock lk(mu_);
    crons_.push_back(sched);
  }
  Std().Infof("%s Task started successfully with cron expression: %s", name, spec);

  // Counted before the thread exists, so a Wait running alongside cannot see zero while a runner
  // is still starting. The catch below takes the count back if no thread was created.
  wg_->Add(1);
  try {
    // The runner owns what it touches, so it never depends on the manager.
    std::thread([sched, app_ctx = ctx_, name, wg = wg_] {
      sched->Start();
      app_ctx.Wait();
      // Must precede Done: Wait may return only once this scheduler has been stopped.
      sched->Stop();
      Std().Infof("%s Task stopped gracefully", name);
      wg->Done();
    }).detach();
  } catch (const std::system_error& ex) {
    wg_->Done();
    return Fail(MakeError("failed to start the scheduler runner: %s", std::string(ex.what())));
  }
  return Ok();
}

void TaskManager::Stop() {
  stopped_ = true;
  ctx_.Cancel();
  wg_->Wait();
  Std().Infof("TaskManager stopped");
}

FiringEnd TaskManager::RunFiring(const TaskKind& kind, const Task& task_conf, bool force) {
  const int64_t timeout = TimeoutSeconds(task_conf);
  const int64_t delay = DelaySeconds(task_conf);
  const std::chrono::seconds limit =
      BoundedSeconds(timeout) +
      (kind.deadline_adds_delay ? BoundedSeconds(delay) : std::chrono::seconds{0});
  Context timeout_ctx = Context::WithTimeout(ctx_, limit);
  auto done = std::make_shared<ResultSlot>();
  auto tally = std::make_shared<FiringTally>();
  metrics::FiringProbe probe(kind.name);  // a firing the stop cancels counts as skipped
  try {
    // The body's thread owns what it acts through; the rest lives for the
    // process or is shared with it.
    std::thread([&cfg = cfg_, app = ctx_, state = state_, seam = body_, &kind, delay, timeout_ctx,
                 done, tally, force, label = probe.Labelled([](auto f) { f(); })] {
      Result<void> ran;
      label([&] {
        try {
          AgentEffects fx(cfg, tally, {.id = NewFiringId(), .task = kind.name});
          const TaskContext tc{cfg, app, NetconfOptionsOf(cfg), fx, timeout_ctx, force};
          const Firing firing{tc, timeout_ctx, delay, *state};
          ran = *seam ? (*seam)(kind, firing) : kind.run(firing);
        } catch (const std::exception& ex) {
          ran = Fail(MakeError("task body failed: %s", std::string(ex.what())));
        }
      });
      done->Put(std::move(ran), timeout_ctx.done());
    }).detach();
  } catch (const std::system_error& ex) {
    done->Put(Fail(MakeError("task body not started: %s", std::string(ex.what()))), false);
  }

  // timeout_ctx also ends when the application context does; only its own
  // deadline counts as a time-out.
  WaitAny({&done->ready, &timeout_ctx});
  Result<void> result;
  bool have_result = false;
  if (done->ready.done()) {
    MutexLock lk(done->mu);
    have_result = !done->late;
    result = done->result;
  }
  FiringEnd end{.outcome = FiringOutcome::kCancelled};
  if (have_result) {
    // A body may report a failure and still return success (the main log then
    // says nothing): the outcome is what the firing met.
    end.body_error = !result;
    end.troubles = tally->Troubles();
    const bool failed = end.body_error || end.troubles > 0;
    end.outcome = failed ? FiringOutcome::kError : FiringOutcome::kOk;
    probe.End(failed ? metrics::FiringResult::kError : metrics::FiringResult::kOk);
    if (!result) Std().Infof(kind.finished_with_error, result.error());
  } else if (timeout_ctx.deadline_exceeded()) {
    end.outcome = FiringOutcome::kTimedOut;
    probe.End(metrics::FiringResult::kTimeout);
    SendTaskTimeOutNotification(task_conf.task_name, timeout);
    Std().Errorf(kind.timed_out, timeout);
  } else {
    Std().Infof(kind.cancelled);
  }
  timeout_ctx.Cancel();
  return end;
}

void TaskManager::SendTaskTimeOutNotification(const std::string& task_name, int64_t timeout) {
  SendDingTalkNotificationFormat(cfg_, "Qos任务中心", Strf("%s 任务超时", task_name),
                                 cfg_.netconf_user_config.kg_group, "",
                                 Strf("任务执行超过 %d 秒，已被强制停止", timeout));
}

}  // namespace qos
