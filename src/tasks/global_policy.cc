#include "tasks/qos_task.h"

namespace qos {

// Placeholder until this task body is built.
MaybeError QosTask::SetGlobalPolicy(const Context&) { return Error("task body SetGlobalPolicy is not built yet"); }

}  // namespace qos
