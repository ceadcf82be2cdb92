// QosLimit's entry point for the task manager; the task is QosLimitTask.
#include "tasks/qos_limit_task.h"
#include "tasks/qos_task.h"

namespace qos {

MaybeError QosTask::SetQosLimitTask(const Context& timeOutCtx, int64_t taskDelay) {
  AgentEffects fx(Cfg);
  const TaskContext tc = context(fx);
  return QosLimitTask(tc, limitSlot).Run(timeOutCtx, taskDelay);
}

}  // namespace qos
