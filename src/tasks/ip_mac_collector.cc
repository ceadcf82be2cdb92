#include "tasks/qos_task.h"

namespace qos {

// Placeholder until this task body is built.
MaybeError QosTask::GetIpMacInfo(const Context&) { return Error("task body GetIpMacInfo is not built yet"); }

}  // namespace qos
