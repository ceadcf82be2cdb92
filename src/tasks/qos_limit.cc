#include "tasks/qos_task.h"

namespace qos {

// Placeholder until this task body is built.
MaybeError QosTask::SetQosLimitTask(const Context&, int64_t) { return Error("task body SetQosLimitTask is not built yet"); }

}  // namespace qos
