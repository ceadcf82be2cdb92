// QosGlobalPolicy's entry point for the task manager; the task is
// QosGlobalPolicyTask.
#include "tasks/qos_global_policy_task.h"
#include "tasks/qos_task.h"

namespace qos {

MaybeError QosTask::SetGlobalPolicy(const Context& timeoutCtx) {
  AgentEffects fx(Cfg);
  const TaskContext tc = context(fx);
  return QosGlobalPolicyTask(tc).Run(timeoutCtx);
}

}  // namespace qos
