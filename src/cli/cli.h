// The program's entry: parses the command line and runs the command.
#pragma once

#include "tasks/task_manager.h"

namespace qos::cli {

// Runs what argv asks for (the daemon and `run` with body as their firings' body
// seam, empty for the kinds' own) and
// returns the exit status, or ends the process itself (the daemon, `run`,
// `check`). Exit statuses: 0 done, 1 failed, 2 a usage error (usage text on
// standard error). Call it from main() before any other thread exists.
int Main(int argc, char** argv, FiringBody body = nullptr);

}  // namespace qos::cli
