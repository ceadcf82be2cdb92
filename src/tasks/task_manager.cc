#include "tasks/task_manager.h"

#include <exception>
#include <system_error>
#include <thread>

#include "alert/dingtalk.h"
#include "base/strf.h"
#include "log/logger.h"

namespace qos {

namespace {

int64_t TimeoutSeconds(const Task& t) { return t.TaskTimeout > 0 ? t.TaskTimeout : 30; }
int64_t DelaySeconds(const Task& t) { return t.TaskDelay > 0 ? t.TaskDelay : 180; }

std::chrono::seconds Bounded(int64_t a, int64_t b = 0) { return BoundedSeconds(a) + BoundedSeconds(b); }

// Holds the one result of a body; putting never blocks, and a result put after
// the wrapper has returned is simply dropped with the slot. A result that
// arrives after the firing's context has ended is late: the wrapper treats the
// firing as timed out or cancelled, as it would had it woken first.
struct ResultSlot {
  std::mutex mu;
  MaybeError err;
  bool late = false;
  Context ready = Context::WithCancel(Context::Background());

  void Put(MaybeError e, bool arrivedLate) {
    {
      std::lock_guard lk(mu);
      err = std::move(e);
      late = arrivedLate;
    }
    ready.cancel();
  }
};

}  // namespace

struct TaskManager::WrapperTexts {
  const char* finishedWithError;  // event 1, INFO
  const char* timedOut;           // event 2, ERROR
  const char* cancelled;          // event 3, INFO
};

TaskBodies DefaultTaskBodies() {
  TaskBodies b;
  b.QosLimit = [](QosTask& t, const Context& c, int64_t delay) { return t.SetQosLimitTask(c, delay); };
  b.QosQueue = [](QosTask& t, const Context& c) { return t.SetQosDsQueue(c); };
  b.QosCollector = [](QosTask& t, const Context& c) { return t.GetIpMacInfo(c); };
  b.QosGlobalPolicy = [](QosTask& t, const Context& c) { return t.SetGlobalPolicy(c); };
  b.QosAclIpGroup = [](QosTask& t, const Context& c) { return t.SetQosBurstIp(c); };
  return b;
}

void WaitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  n_ += n;
}

void WaitGroup::Done() {
  std::lock_guard lk(mu_);
  if (--n_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return n_ <= 0; });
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

MaybeError TaskManager::StartTasks() {
  for (const Task& t : Cfg.CronTask) {
    if (auto err = startTask(t)) return Errorf("failed to start task %s: %w", t.TaskName, *err);
  }
  if (auto err = startClearLogs()) return Errorf("failed to start clear logs: %w", *err);
  return std::nullopt;
}

MaybeError TaskManager::startTask(Task taskConf) {
  if (taskConf.CronExpression.empty()) return Error("cronExpression is empty");
  if (!taskConf.Enable) {
    Std().Infof("%s %s", taskConf.TaskName, "task is not enabled, skip starting");
    return std::nullopt;
  }
  void (TaskManager::*wrapper)(Task) = nullptr;
  const std::string& name = taskConf.TaskName;
  if (name == "QosLimit") wrapper = &TaskManager::executeQosLimit;
  else if (name == "QosQueue") wrapper = &TaskManager::executeQosQueue;
  else if (name == "QosCollector") wrapper = &TaskManager::executeGetIpMac;
  else if (name == "QosGlobalPolicy") wrapper = &TaskManager::executeSetGlobalPolicy;
  else if (name == "QosAclIpGroup") wrapper = &TaskManager::executeSetIpAclGroup;
  if (!wrapper) {
    Error err = Errorf("unknown task type: %s", name);
    Std().Errorf("Task %s initialization failed: %v", name, err);
    return err;
  }
  return startScheduler(name, taskConf.CronExpression, [this, wrapper, taskConf] { (this->*wrapper)(taskConf); });
}

MaybeError TaskManager::startScheduler(const std::string& name, const std::string& spec,
                                       std::function<void()> job) {
  auto sched = std::make_shared<Scheduler>();
  if (auto added = sched->AddFunc(spec, std::move(job)); !added) {
    Std().Errorf("%s Task failed to add cron job: %v", name, added.error());
    return added.error();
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
    return Errorf("failed to start the scheduler runner: %s", std::string(ex.what()));
  }
  return std::nullopt;
}

void TaskManager::Stop() {
  stopped_ = true;
  ctx.cancel();
  wg->Wait();
  Std().Infof("TaskManager stopped");
}

void TaskManager::runFiring(const Task& taskConf, const WrapperTexts& texts, Body body,
                            std::chrono::seconds deadline, int64_t reportedTimeout) {
  Context timeoutCtx = Context::WithTimeout(ctx, deadline);
  auto done = std::make_shared<ResultSlot>();
  try {
    std::thread([task = qosTask, body = std::move(body), timeoutCtx, done] {
      MaybeError err;
      try {
        err = body(*task, timeoutCtx);
      } catch (const std::exception& ex) {
        err = Errorf("task body failed: %s", std::string(ex.what()));
      }
      done->Put(std::move(err), timeoutCtx.done());
    }).detach();
  } catch (const std::system_error& ex) {
    done->Put(Errorf("task body not started: %s", std::string(ex.what())), false);
  }

  // timeoutCtx also ends when the application context does; only its own
  // deadline counts as a time-out.
  WaitAny({&done->ready, &timeoutCtx});
  MaybeError result;
  bool haveResult = false;
  if (done->ready.done()) {
    std::lock_guard lk(done->mu);
    haveResult = !done->late;
    result = done->err;
  }
  if (haveResult) {
    if (result) Std().Infof(texts.finishedWithError, *result);
  } else if (timeoutCtx.deadline_exceeded()) {
    sendTaskTimeOutNotification(taskConf.TaskName, reportedTimeout);
    Std().Errorf(texts.timedOut, reportedTimeout);
  } else {
    Std().Infof(texts.cancelled);
  }
  timeoutCtx.cancel();
}

void TaskManager::executeQosLimit(Task taskConf) {
  static constexpr WrapperTexts kTexts{"executeQosLimit execute finished with error: %v",
                                       "executeQosLimit execute timeout (over %d), force stop",
                                       "executeQosLimit task cancelled from app killed"};
  const int64_t timeout = TimeoutSeconds(taskConf);
  const int64_t delay = DelaySeconds(taskConf);
  auto limit = bodies_->QosLimit;
  runFiring(taskConf, kTexts,
            [limit, delay](QosTask& t, const Context& c) { return limit(t, c, delay); },
            Bounded(timeout, delay), timeout);
}

void TaskManager::executeQosQueue(Task taskConf) {
  static constexpr WrapperTexts kTexts{"executeQosQueue execute finished with error: %v",
                                       "executeQosQueue execute timeout (over %d), force stop",
                                       "executeQosQueue task cancelled from app killed"};
  const int64_t timeout = TimeoutSeconds(taskConf);
  runFiring(taskConf, kTexts, bodies_->QosQueue, Bounded(timeout), timeout);
}

void TaskManager::executeGetIpMac(Task taskConf) {
  static constexpr WrapperTexts kTexts{"executeGetIpMac execute finished with error: %v",
                                       "executeGetIpMac execute timeout (over %d), force stop",
                                       "executeGetIpMac task cancelled from app killed"};
  const int64_t timeout = TimeoutSeconds(taskConf);
  runFiring(taskConf, kTexts, bodies_->QosCollector, Bounded(timeout), timeout);
}

void TaskManager::executeSetGlobalPolicy(Task taskConf) {
  static constexpr WrapperTexts kTexts{"setGlobalPolicy execute finished with error: %v",
                                       "setGlobalPolicy execute timeout (over %d), force stop",
                                       "setGlobalPolicy task cancelled from app killed"};
  const int64_t timeout = TimeoutSeconds(taskConf);
  runFiring(taskConf, kTexts, bodies_->QosGlobalPolicy, Bounded(timeout), timeout);
}

void TaskManager::executeSetIpAclGroup(Task taskConf) {
  static constexpr WrapperTexts kTexts{"setIpAclGroup execute finished with error: %v",
                                       "setIpAclGroup execute timeout (over %d), force stop",
                                       "setIpAclGroup task cancelled from app killed"};
  const int64_t timeout = TimeoutSeconds(taskConf);
  runFiring(taskConf, kTexts, bodies_->QosAclIpGroup, Bounded(timeout), timeout);
}

void TaskManager::sendTaskTimeOutNotification(const std::string& taskName, int64_t timeout) {
  SendDingTalkNotificationFormat(Cfg, "Qos任务中心", strf("%s 任务超时", taskName),
                                 Cfg.NetConfUserConfig_.KgGroup, "",
                                 strf("任务执行超过 %d 秒，已被强制停止", timeout));
}

}  // namespace qos
