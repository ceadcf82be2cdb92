#include "tasks/qos_task.h"

namespace qos {

// Placeholder until this task body is built.
MaybeError QosTask::SetQosBurstIp(const Context&) { return Error("task body SetQosBurstIp is not built yet"); }

}  // namespace qos
