/*
 * Runs a firing of each task on effects made for that firing alone. Every entry point hands its
 * tally and a small lambda to WithAgentEffects, which builds the effects and the context; the
 * lambda then builds the task class as a temporary and runs it before the call returns. The
 * rate-limit task is also given limit_slot, a member of the shared QosTask, so what it keeps there
 * outlives the firing.
 */
#include "tasks/qos_task.h"

#include "tasks/qos_acl_ip_group_task.h"
#include "tasks/qos_collector_task.h"
#include "tasks/qos_global_policy_task.h"
#include "tasks/qos_limit_task.h"
#include "tasks/qos_queue_task.h"

namespace qos {

NetconfOptions QosTask::netconf_options() const { return NetconfOptionsOf(cfg); }

Result<std::unique_ptr<NetconfManager>> QosTask::InitNetconfManager(const std::string& swip) const {
  const auto& nc = cfg.netconf_user_config;
  return NewNetconfManager(swip, nc.port, nc.user_name, nc.password, netconf_options());
}

// Each firing builds its task on the agent's real effects (writes, posts,
// alerts, log files) and the configuration as it is now.
template <class Body>
Result<void> QosTask::WithAgentEffects(Tally tally, Body body) const {
  // fx lives in this stack frame and the context refers to it, so a context kept after body
  // returns would dangle.
  AgentEffects fx(cfg, std::move(tally));
  return body(context(fx));
}

Result<void> QosTask::SetQosLimitTask(const Context& timeout_ctx, int64_t task_delay, Tally tally) {
  return WithAgentEffects(std::move(tally), [&](const TaskContext& tc) {
    return QosLimitTask(tc, limit_slot).Run(timeout_ctx, task_delay);
  });
}

Result<void> QosTask::SetQosDsQueue(const Context& timeout_ctx, Tally tally) {
  return WithAgentEffects(std::move(tally),
                          [&](const TaskContext& tc) { return QosQueueTask(tc).Run(timeout_ctx); });
}

Result<void> QosTask::GetIpMacInfo(const Context& timeout_ctx, Tally tally) {
  return WithAgentEffects(std::move(tally), [&](const TaskContext& tc) {
    return QosCollectorTask(tc).Run(timeout_ctx);
  });
}

Result<void> QosTask::SetGlobalPolicy(const Context& timeout_ctx, Tally tally) {
  return WithAgentEffects(std::move(tally), [&](const TaskContext& tc) {
    return QosGlobalPolicyTask(tc).Run(timeout_ctx);
  });
}

Result<void> QosTask::SetQosBurstIp(const Context& timeout_ctx, Tally tally) {
  return WithAgentEffects(std::move(tally), [&](const TaskContext& tc) {
    return QosAclIpGroupTask(tc).Run(timeout_ctx);
  });
}

}  // namespace qos
