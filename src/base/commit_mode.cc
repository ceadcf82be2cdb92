/*
 * Maps each commit mode to its setting name and back; parsing compares against the names the first
 * function returns, so the two directions agree.
 */
#include "base/commit_mode.h"

#include "base/strf.h"

namespace qos {

std::string_view CommitModeName(CommitMode mode) {
  switch (mode) {
    case CommitMode::kRunning:
      return "running";
    case CommitMode::kCandidate:
      return "candidate";
    case CommitMode::kConfirmed:
      return "confirmed";
    case CommitMode::kAuto:
      return "auto";
  }
  return "running";
}

Result<CommitMode> ParseCommitMode(std::string_view name) {
  // A mode missing from this list would have a name yet be refused.
  for (CommitMode m :
       {CommitMode::kRunning, CommitMode::kCandidate, CommitMode::kConfirmed, CommitMode::kAuto})
    if (CommitModeName(m) == name) return m;
  return Fail(MakeError("unknown commitMode \"%s\"", name));
}

}  // namespace qos
