// The program's entry: parses the command line and runs the command.
#pragma once

#include "tasks/task_manager.h"

namespace qos::cli {

// Runs what argv asks for with these task bodies (the daemon and `run`) and
// returns the exit status, or ends the process itself (the daemon, `run`,
// `check`). Exit statuses: 0 done, 1 failed, 2 a usage error (usage text on
// standard error). Call it from main() before any other thread exists.
int Main(int argc, char** argv, TaskBodies bodies);

}  // namespace qos::cli
