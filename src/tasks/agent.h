// The agent's process life: start-up from the working directory, the wait for
// SIGINT or SIGTERM, the orderly stop, and the exit; and the one-off firing.
#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"
#include "tasks/task_manager.h"

namespace qos {

// "../conf/default.yaml", read and decoded. Errors carry the start-up texts:
// "读取 default.yaml 失败: %w" and "解析 YAML 失败: %w".
Result<Config> LoadAgentConfig();

// Reads "../conf/default.yaml", installs the main logger under "../logs",
// starts the task manager with this body seam and waits for the first SIGINT or
// SIGTERM; then stops and leaves the process. Never returns: the process ends
// with _Exit, so no static destructor runs under task bodies that are still
// working. Call it from main() before any other thread exists.
[[noreturn]] void RunAgent(FiringBody body);

// `qos-agent run TASK`: the same start-up (a missing user name or password
// ends it with status 1), then one firing of kind now under the first
// cronTask entry of that task (enabled or not; the defaults without one),
// logged as a scheduled firing is. SIGINT or SIGTERM cancel it. Exits 0 when
// the body ended without error, 1 otherwise (a line on standard error says
// how it ended). force (`run TASK --force`): the firing writes past the
// change budget and the rate-drop limit, and says so on the main log. Never
// returns, as RunAgent.
[[noreturn]] void RunTaskOnce(FiringBody body, const TaskKind& kind, bool force = false);

}  // namespace qos
