// The read-only preview: one firing of each named task with every read of
// the agent and none of its effects — no edit-config, no report posted, no
// alert sent, no log file written — and what each would change.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/context.h"
#include "config/config.h"

namespace qos {

// Exit statuses of the check.
inline constexpr int kCheckInSync = 0;
inline constexpr int kCheckError =
    1;  // a read failed, a firing timed out, the configuration is unusable
inline constexpr int kCheckPending = 2;

// `qos-agent check [TASK...] [--json]`. tasks empty: every enabled cronTask
// entry. Sends every log line to standard error from here on, prints the
// table (or, with json, one JSON document) on standard output.
int RunCheck(const Config& cfg, const std::vector<std::string>& tasks, bool json);

// RunCheck without the process-wide settings: the caller chooses where log
// lines go; the result is written to out. app ends every firing when it ends.
int CheckTasks(const Config& cfg, const std::vector<std::string>& tasks, bool json,
               std::ostream& out, const Context& app);

}  // namespace qos
