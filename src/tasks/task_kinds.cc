// The task table. Adding a task: its class pair (qos_<name>_task.h/.cc, with a
// static Fire), one row here, and its endpoint in the central simulator.
#include "api/records.h"
#include "tasks/qos_acl_ip_group_task.h"
#include "tasks/qos_collector_task.h"
#include "tasks/qos_global_policy_task.h"
#include "tasks/qos_limit_task.h"
#include "tasks/qos_queue_task.h"
#include "tasks/task_kind.h"

namespace qos {
namespace {

// These arrays have static storage, so the spans the rows hold stay valid for the whole process;
// each span takes its length from its array.
constexpr const char* kLimitPaths[] = {kPathGetHighGb};
constexpr const char* kQueuePaths[] = {kPathGetInterfaceDs};
constexpr const char* kCollectorPaths[] = {kPathGetHighGb, kPathReportSwitchInterfaceInfo};
constexpr const char* kAclPaths[] = {kPathGetBusinessBurstIp};
constexpr const char* kPolicyPaths[] = {kPathGetUplinkPortBurstStatus};

// Rows are positional and must follow the member order of TaskKind. RunFiring formats the first
// line with the body's error and the second with the time-out in seconds, so their %v and %d must
// stay. Only QosLimit sets deadline_adds_delay.
constexpr TaskKind kTaskKinds[] = {
    {"QosLimit", "limitTask", "executeQosLimit execute finished with error: %v",
     "executeQosLimit execute timeout (over %d), force stop",
     "executeQosLimit task cancelled from app killed", true, kLimitPaths, &QosLimitTask::Fire},
    {"QosQueue", "queueTask", "executeQosQueue execute finished with error: %v",
     "executeQosQueue execute timeout (over %d), force stop",
     "executeQosQueue task cancelled from app killed", false, kQueuePaths, &QosQueueTask::Fire},
    {"QosCollector", "collectorTask", "executeGetIpMac execute finished with error: %v",
     "executeGetIpMac execute timeout (over %d), force stop",
     "executeGetIpMac task cancelled from app killed", false, kCollectorPaths,
     &QosCollectorTask::Fire},
    {"QosAclIpGroup", "setQosBurstIp", "setIpAclGroup execute finished with error: %v",
     "setIpAclGroup execute timeout (over %d), force stop",
     "setIpAclGroup task cancelled from app killed", false, kAclPaths, &QosAclIpGroupTask::Fire},
    {"QosGlobalPolicy", "setGlobalPolicy", "setGlobalPolicy execute finished with error: %v",
     "setGlobalPolicy execute timeout (over %d), force stop",
     "setGlobalPolicy task cancelled from app killed", false, kPolicyPaths,
     &QosGlobalPolicyTask::Fire},
};

}  // namespace

std::span<const TaskKind> TaskKinds() { return kTaskKinds; }

// The returned row is never freed, which lets StartTask capture the pointer in a scheduled job. On
// nullptr StartTask fails with an unknown task type error.
const TaskKind* FindTaskKind(std::string_view name) {
  for (const TaskKind& k : kTaskKinds)
    if (name == k.name) return &k;
  return nullptr;
}

// With neither value set, a QosLimit firing gets 30 + 180 = 210 s and the other kinds 30 s, while
// the time-out line and alert name this value alone, 30.
int64_t TimeoutSeconds(const Task& entry) {
  return entry.task_timeout > 0 ? entry.task_timeout : 30;
}
// RunFiring hands the delay to every kind's body, even where it does not extend the deadline.
int64_t DelaySeconds(const Task& entry) { return entry.task_delay > 0 ? entry.task_delay : 180; }

}  // namespace qos
