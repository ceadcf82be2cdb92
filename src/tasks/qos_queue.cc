#include "tasks/qos_task.h"

namespace qos {

// Placeholder until this task body is built.
MaybeError QosTask::SetQosDsQueue(const Context&) { return Error("task body SetQosDsQueue is not built yet"); }

}  // namespace qos
