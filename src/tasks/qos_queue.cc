// QosQueue's entry point for the task manager; the task is QosQueueTask.
#include "tasks/qos_queue_task.h"
#include "tasks/qos_task.h"

namespace qos {

MaybeError QosTask::SetQosDsQueue(const Context& timeoutCtx) {
  AgentEffects fx(Cfg);
  const TaskContext tc = context(fx);
  return QosQueueTask(tc).Run(timeoutCtx);
}

}  // namespace qos
