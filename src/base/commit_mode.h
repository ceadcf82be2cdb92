// How a switch step's writes reach the switch's running configuration: the
// setting netconfUserConfig.commitMode names one of these.
#pragma once

#include <string_view>

#include "base/error.h"

namespace qos {

enum class CommitMode { kRunning, kCandidate, kConfirmed, kAuto };

std::string_view CommitModeName(CommitMode mode);  // "running", "candidate", ...
// Fails with "unknown commitMode \"%s\"" for anything but the four names.
Result<CommitMode> ParseCommitMode(std::string_view name);

}  // namespace qos
