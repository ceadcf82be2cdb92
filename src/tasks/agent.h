// The agent's process life: start-up from the working directory, the wait for
// SIGINT or SIGTERM, the orderly stop, and the exit.
#pragma once

#include "tasks/task_manager.h"

namespace qos {

// Reads "../conf/default.yaml", installs the main logger under "../logs",
// starts the task manager with these bodies and waits for the first SIGINT or
// SIGTERM; then stops and leaves the process. Never returns: the process ends
// with _Exit, so no static destructor runs under task bodies that are still
// working. Call it from main() before any other thread exists.
[[noreturn]] void RunAgent(TaskBodies bodies);

}  // namespace qos
