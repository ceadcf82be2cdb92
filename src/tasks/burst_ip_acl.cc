// QosAclIpGroup's entry point for the task manager; the task is
// QosAclIpGroupTask.
#include "tasks/qos_acl_ip_group_task.h"
#include "tasks/qos_task.h"

namespace qos {

MaybeError QosTask::SetQosBurstIp(const Context& timeoutCtx) {
  AgentEffects fx(Cfg);
  const TaskContext tc = context(fx);
  return QosAclIpGroupTask(tc).Run(timeoutCtx);
}

}  // namespace qos
