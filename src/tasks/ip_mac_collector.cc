// QosCollector's entry point for the task manager; the task is
// QosCollectorTask.
#include "tasks/qos_collector_task.h"
#include "tasks/qos_task.h"

namespace qos {

MaybeError QosTask::GetIpMacInfo(const Context& timeOutCtx) {
  AgentEffects fx(Cfg);
  const TaskContext tc = context(fx);
  return QosCollectorTask(tc).Run(timeOutCtx);
}

}  // namespace qos
