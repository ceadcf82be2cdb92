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

int64_t TimeoutSeconds(const Task& t) { return t.TaskTimeout > 0 ? t.TaskTimeout : 30; }
int64_t DelaySeconds(const Task& t) { return t.TaskDelay > 0 ? t.TaskDelay : 180; }

std::chrono::seconds Bounded(int64_t a, int64_t b = 0) {
  return BoundedSeconds(a) + BoundedSeconds(b);
}

// Holds the one result of a body; putting never blocks, and a result put after
// the wrapper has returned is simply dropped with the slot. A result that
// arrives after the firing's context has ended is late: the wrapper treats the
// firing as timed out or cancelled, as it would had it woken first.
struct ResultSlot {
  Mutex mu;
  Result<void> result GUARDED_BY(mu);
  bool late GUARDED_BY(mu) = false;
  Context ready = Context::WithCancel(Context::Background());

  void Put(Result<void> e, bool arrivedLate) {
    {
      MutexLock lk(mu);
      result = std::move(e);
      late = arrivedLate;
    }
    ready.cancel();
  }
};

}  // namespace

TaskBodies DefaultTaskBodies() {
  TaskBodies b;
  b.QosLimit = [](QosTask& t, const Context& c, int64_t delay) {
    return t.SetQosLimitTask(c, delay);
  };
  b.QosQueue = [](QosTask& t, const Context& c) { return t.SetQosDsQueue(c); };
  b.QosCollector = [](QosTask& t, const Context& c) { return t.GetIpMacInfo(c); };
  b.QosGlobalPolicy = [](QosTask& t, const Context& c) { return t.SetGlobalPolicy(c); };
  b.QosAclIpGroup = [](QosTask& t, const Context& c) { return t.SetQosBurstIp(c); };
  return b;
}

namespace {

constexpr TaskKind kTaskKinds[] = {
    {"QosLimit", "limitTask", "executeQosLimit execute finished with error: %v",
     "executeQosLimit execute timeout (over %d), force stop",
     "executeQosLimit task cancelled from app killed",
     [](const TaskBodies& b, QosTask& t, const Context& c, int64_t delay) {
       return b.QosLimit(t, c, delay);
     },
     true},
    {"QosQueue", "queueTask", "executeQosQueue execute finished with error: %v",
     "executeQosQueue execute timeout (over %d), force stop",
     "executeQosQueue task cancelled from app killed",
     [](const TaskBodies& b, QosTask& t, const Context& c, int64_t) { return b.QosQueue(t, c); },
     false},
    {"QosCollector", "collectorTask", "executeGetIpMac execute finished with error: %v",
     "executeGetIpMac execute timeout (over %d), force stop",
     "executeGetIpMac task cancelled from app killed",
     [](const TaskBodies& b, QosTask& t, const Context& c, int64_t) {
       return b.QosCollector(t, c);
     },
     false},
    {"QosAclIpGroup", "setQosBurstIp", "setIpAclGroup execute finished with error: %v",
     "setIpAclGroup execute timeout (over %d), force stop",
     "setIpAclGroup task cancelled from app killed",
     [](const TaskBodies& b, QosTask& t, const Context& c, int64_t) {
       return b.QosAclIpGroup(t, c);
     },
     false},
    {"QosGlobalPolicy", "setGlobalPolicy", "setGlobalPolicy execute finished with error: %v",
     "setGlobalPolicy execute timeout (over %d), force stop",
     "setGlobalPolicy task cancelled from app killed",
     [](const TaskBodies& b, QosTask& t, const Context& c, int64_t) {
       return b.QosGlobalPolicy(t, c);
     },
     false},
};

}  // namespace

std::span<const TaskKind> TaskKinds() { return kTaskKinds; }

const TaskKind* FindTaskKind(std::string_view name) {
  for (const TaskKind& k : kTaskKinds)
    if (name == k.name) return &k;
  return nullptr;
}

void WaitGroup::Add(int n) {
  MutexLock lk(mu_);
  n_ += n;
}

void WaitGroup::Done() {
  MutexLock lk(mu_);
  if (--n_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  MutexLock lk(mu_);
  while (n_ > 0) cv_.wait(lk);
}

TaskManager::TaskManager(const Context& root, const Config& cfg, TaskBodies bodies)
    : Cfg(cfg),
      ctx(Context::WithCancel(root)),
      wg(std::make_shared<WaitGroup>()),
      qosTask(std::make_shared<QosTask>(cfg, ctx)),
      bodies_(std::make_shared<const TaskBodies>(std::move(bodies))) {}

TaskManager::~TaskManager() {
  if (stopped_) return;
  ctx.cancel();
  wg->Wait();
}

Result<void> TaskManager::StartTasks() {
  for (const Task& t : Cfg.CronTask) {
    if (auto err = startTask(t); !err)
      return Fail(Errorf("failed to start task %s: %w", t.TaskName, err.error()));
  }
  if (auto err = startClearLogs(); !err)
    return Fail(Errorf("failed to start clear logs: %w", err.error()));
  return Ok();
}

Result<void> TaskManager::startTask(Task taskConf) {
  if (taskConf.CronExpression.empty()) return Fail(Error("cronExpression is empty"));
  if (!taskConf.Enable) {
    Std().Infof("%s %s", taskConf.TaskName, "task is not enabled, skip starting");
    return Ok();
  }
  const std::string& name = taskConf.TaskName;
  const TaskKind* kind = FindTaskKind(name);
  if (!kind) {
    Error err = Errorf("unknown task type: %s", name);
    Std().Errorf("Task %s initialization failed: %v", name, err);
    return Fail(err);
  }
  return startScheduler(name, taskConf.CronExpression,
                        [this, kind, taskConf] { runFiring(*kind, taskConf); });
}

Result<void> TaskManager::startScheduler(const std::string& name, const std::string& spec,
                                         std::function<void()> job) {
  auto sched = std::make_shared<Scheduler>();
  if (auto added = sched->AddFunc(spec, std::move(job)); !added) {
    Std().Errorf("%s Task failed to add cron job: %v", name, added.error());
    return Fail(added.error());
  }
  {
    MutexLock lk(mu);
    crons.push_back(sched);
  }
  Std().Infof("%s Task started successfully with cron expression: %s", name, spec);

  wg->Add(1);
  try {
    // The runner owns what it touches, so it never depends on the manager.
    std::thread([sched, appCtx = ctx, name, wg = wg] {
      sched->Start();
      appCtx.wait();
      sched->Stop();
      Std().Infof("%s Task stopped gracefully", name);
      wg->Done();
    }).detach();
  } catch (const std::system_error& ex) {
    wg->Done();
    return Fail(Errorf("failed to start the scheduler runner: %s", std::string(ex.what())));
  }
  return Ok();
}

void TaskManager::Stop() {
  stopped_ = true;
  ctx.cancel();
  wg->Wait();
  Std().Infof("TaskManager stopped");
}

FiringOutcome TaskManager::runFiring(const TaskKind& kind, const Task& taskConf) {
  const int64_t timeout = TimeoutSeconds(taskConf);
  const int64_t delay = DelaySeconds(taskConf);
  Context timeoutCtx = Context::WithTimeout(
      ctx, kind.deadlineAddsDelay ? Bounded(timeout, delay) : Bounded(timeout));
  auto done = std::make_shared<ResultSlot>();
  metrics::FiringProbe probe(kind.name);  // a firing the stop cancels counts as skipped
  try {
    std::thread([task = qosTask, bodies = bodies_, body = probe.Labelled(kind.body), delay,
                 timeoutCtx, done] {
      Result<void> ran;
      try {
        ran = body(*bodies, *task, timeoutCtx, delay);
      } catch (const std::exception& ex) {
        ran = Fail(Errorf("task body failed: %s", std::string(ex.what())));
      }
      done->Put(std::move(ran), timeoutCtx.done());
    }).detach();
  } catch (const std::system_error& ex) {
    done->Put(Fail(Errorf("task body not started: %s", std::string(ex.what()))), false);
  }

  // timeoutCtx also ends when the application context does; only its own
  // deadline counts as a time-out.
  WaitAny({&done->ready, &timeoutCtx});
  Result<void> result;
  bool haveResult = false;
  if (done->ready.done()) {
    MutexLock lk(done->mu);
    haveResult = !done->late;
    result = done->result;
  }
  FiringOutcome outcome;
  if (haveResult) {
    outcome = !result ? FiringOutcome::kError : FiringOutcome::kOk;
    probe.End(!result ? metrics::FiringResult::kError : metrics::FiringResult::kOk);
    if (!result) Std().Infof(kind.finishedWithError, result.error());
  } else if (timeoutCtx.deadline_exceeded()) {
    outcome = FiringOutcome::kTimedOut;
    probe.End(metrics::FiringResult::kTimeout);
    sendTaskTimeOutNotification(taskConf.TaskName, timeout);
    Std().Errorf(kind.timedOut, timeout);
  } else {
    outcome = FiringOutcome::kCancelled;
    Std().Infof(kind.cancelled);
  }
  timeoutCtx.cancel();
  return outcome;
}

void TaskManager::sendTaskTimeOutNotification(const std::string& taskName, int64_t timeout) {
  SendDingTalkNotificationFormat(Cfg, "Qos任务中心", strf("%s 任务超时", taskName),
                                 Cfg.NetConfUserConfig_.KgGroup, "",
                                 strf("任务执行超过 %d 秒，已被强制停止", timeout));
}

}  // namespace qos
