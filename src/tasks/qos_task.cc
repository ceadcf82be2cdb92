#include "tasks/qos_task.h"

#include "tasks/qos_acl_ip_group_task.h"
#include "tasks/qos_collector_task.h"
#include "tasks/qos_global_policy_task.h"
#include "tasks/qos_limit_task.h"
#include "tasks/qos_queue_task.h"

namespace qos {

NetconfOptions QosTask::netconfOptions() const { return NetconfOptionsOf(Cfg); }

Result<std::unique_ptr<NetconfManager>> QosTask::initNetconfManager(const std::string& swip) const {
  const auto& nc = Cfg.NetConfUserConfig_;
  return NewNetconfManager(swip, nc.Port, nc.UserName, nc.Password, netconfOptions());
}

// Each firing builds its task on the agent's real effects (writes, posts,
// alerts, log files) and the configuration as it is now.
template <class Body>
Result<void> QosTask::WithAgentEffects(Body body) const {
  AgentEffects fx(Cfg);
  return body(context(fx));
}

Result<void> QosTask::SetQosLimitTask(const Context& timeOutCtx, int64_t taskDelay) {
  return WithAgentEffects([&](const TaskContext& tc) {
    return QosLimitTask(tc, limitSlot).Run(timeOutCtx, taskDelay);
  });
}

Result<void> QosTask::SetQosDsQueue(const Context& timeoutCtx) {
  return WithAgentEffects([&](const TaskContext& tc) { return QosQueueTask(tc).Run(timeoutCtx); });
}

Result<void> QosTask::GetIpMacInfo(const Context& timeOutCtx) {
  return WithAgentEffects(
      [&](const TaskContext& tc) { return QosCollectorTask(tc).Run(timeOutCtx); });
}

Result<void> QosTask::SetGlobalPolicy(const Context& timeoutCtx) {
  return WithAgentEffects(
      [&](const TaskContext& tc) { return QosGlobalPolicyTask(tc).Run(timeoutCtx); });
}

Result<void> QosTask::SetQosBurstIp(const Context& timeoutCtx) {
  return WithAgentEffects(
      [&](const TaskContext& tc) { return QosAclIpGroupTask(tc).Run(timeoutCtx); });
}

}  // namespace qos
