// One switch step's writes as one change: the commit modes, the choice of
// one from what a switch offers, and CandidateStep, which runs a step's
// edits and read-back as a transaction on the step's session.
//
//   CandidateStep step(*manager, {.mode = mode, .confirm_timeout = 120s});
//   TransactionReport r = step.Run(
//       [&](NetconfManager& m) { return m.SetInterfacesQosLr(plan); },
//       [&](NetconfManager& m) { return CompareWithPlan(m.GetInterfacesQosLr(), plan); });
//
// The operations each mode sends (kAuto runs one of the others):
//   running    the edits (target running), nothing else: as without this.
//   candidate  lock candidate; the edits (target candidate); validate when
//              offered; commit; unlock.
//   confirmed  lock candidate; the edits; validate when offered; commit
//              <confirmed/> <confirm-timeout> (and under confirmed-commit:1.1
//              a fresh <persist> token); the read-back; when it passes, the
//              confirming commit (<persist-id> under 1.1) and unlock.
// Every way out before the commit sends discard-changes and unlock (a broken
// session needs neither: the switch throws a dead holder's changes away).
// A lock refused for a candidate that holds another session's uncommitted
// changes (resource-denied) is followed by one discard-changes and one more
// lock. A lock held by another session fails the step naming the holder.
//
// After a confirmed commit, a read-back that fails or differs undoes the
// change: cancel-commit under 1.1; under 1.0 the session is closed, which
// makes the switch go back at once. A session that broke leaves it to the
// switch: at the session's end without a persist token, at the confirm
// timeout with one (its token is in the report, for a later session).
//
// validate is skipped, though offered, by a server whose hello shows it
// answers a commit after a validate with ok and copies nothing to running
// (netconfd: its validate marks the candidate as unchanged, and only a later
// edit that changes something marks it again). Its commit checks the
// candidate against its schema anyway; under confirmed the read-back would
// catch such a commit elsewhere.
//
// Timing against netconfd: it runs the confirm timer only once no session
// has sent anything for a second. And a base 1.0 session refuses
// nc:operation="remove" (it came with base 1.1): a removal then fails the
// step before its commit, and nothing reaches running.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/commit_mode.h"
#include "base/error.h"
#include "netconf/manager.h"
#include "netconf/transaction_ops.h"

namespace qos {

// The mode a step uses on a switch offering caps. kAuto: confirmed with
// :candidate and :confirmed-commit, candidate with :candidate alone, else
// running. A forced mode whose capability the switch lacks fails with
// "commitMode %s needs the switch's %s capability" (":candidate",
// ":confirmed-commit"); running always resolves to itself.
Result<CommitMode> ResolveCommitMode(CommitMode wanted, const SwitchCapabilities& caps);

// How a step's change ended, as the commit metrics count it.
enum class CommitResult {
  kCommitted,   // in running (for running mode: the edits were accepted)
  kRolledBack,  // a confirmed commit undone, or left to the switch to undo
  kDiscarded,   // failed before reaching running; the candidate's changes thrown away
  kFailed,      // failed with nothing to throw away (refused lock, missing capability),
                // or where running's state is unknown (no reply to the commit)
};
std::string_view CommitResultName(CommitResult r);  // committed, rolled_back, discarded, failed

struct TransactionOptions {
  CommitMode mode = CommitMode::kRunning;
  std::chrono::seconds confirm_timeout{120};
  // The <persist> token of each confirmed commit under 1.1; by default 128
  // random bits in hex.
  std::function<std::string()> new_token;
};

struct TransactionReport {
  CommitMode mode = CommitMode::kRunning;  // what ran (never kAuto)
  CommitResult result = CommitResult::kCommitted;
  std::optional<Error> error;  // why the step failed; nullopt when committed
  // Uncommitted changes of another session were discarded before the lock.
  bool discarded_dirty_candidate = false;
  std::string lock_holder;    // the holder's session-id when the lock was held
  std::string persist_token;  // of the confirmed commit, when one was sent
};

// A random token for <persist>: 32 lowercase hex digits.
std::string NewPersistToken();

class CandidateStep {
 public:
  using Edits = std::function<Result<void>(NetconfManager&)>;
  // Reads back from running what the edits wrote and compares it with the
  // plan: an error when it differs or cannot be read.
  using ReadBack = std::function<Result<void>(NetconfManager&)>;

  // The manager must outlive the step; Run may close its session (see above).
  CandidateStep(NetconfManager& manager, TransactionOptions options);

  // The edits fail the step with their own error, unchanged. The read-back
  // runs only in confirmed mode (may be empty otherwise).
  TransactionReport Run(const Edits& edits, const ReadBack& read_back);

 private:
  Result<void> LockCandidate(TransactionReport& report);
  // discard-changes and unlock after a failure before the commit.
  void Abandon();
  void Settle(TransactionReport& report, const ReadBack& read_back, const SwitchCapabilities& caps);

  NetconfManager& m_;
  TransactionOptions options_;
};

}  // namespace qos
