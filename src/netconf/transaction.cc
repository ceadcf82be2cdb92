/*
 * Settles on a commit mode the switch can carry out, then runs a caller's edits under it and
 * reports how they ended. Running mode sends the edits alone; the other modes lock the candidate,
 * edit it, validate where that is usable and commit. After a confirmed commit, Settle either
 * confirms the change or takes it back. A single TransactionReport passes through these steps, and
 * an error set in it marks the step as failed, since its result starts out as committed.
 */
#include "netconf/transaction.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>
#include <utility>

#include "base/strf.h"

namespace qos {

Result<CommitMode> ResolveCommitMode(CommitMode wanted, const SwitchCapabilities& caps) {
  auto missing = [&](std::string_view cap) {
    return Fail(
        MakeError("commitMode %s needs the switch's %s capability", CommitModeName(wanted), cap));
  };
  switch (wanted) {
    case CommitMode::kRunning:
      return CommitMode::kRunning;
    case CommitMode::kCandidate:
      if (!caps.candidate) return missing(":candidate");
      return CommitMode::kCandidate;
    case CommitMode::kConfirmed:
      if (!caps.candidate) return missing(":candidate");
      if (!caps.OffersConfirmedCommit()) return missing(":confirmed-commit");
      return CommitMode::kConfirmed;
    case CommitMode::kAuto:
      // Auto steps down instead of failing: a switch with a candidate but no confirmed commit gets
      // kCandidate, and one with confirmed commit but no candidate gets kRunning.
      if (caps.candidate && caps.OffersConfirmedCommit()) return CommitMode::kConfirmed;
      if (caps.candidate) return CommitMode::kCandidate;
      return CommitMode::kRunning;
  }
  // Reached only by a value outside the enumerators; the cases above all return.
  return CommitMode::kRunning;
}

std::string_view CommitResultName(CommitResult r) {
  switch (r) {
    case CommitResult::kCommitted:
      return "committed";
    case CommitResult::kRolledBack:
      return "rolled_back";
    case CommitResult::kDiscarded:
      return "discarded";
    case CommitResult::kFailed:
      return "failed";
  }
  return "failed";
}

std::string NewPersistToken() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device rd;
    // Fallback when OpenSSL yields no random bytes; each call's value is cut to its low eight
    // bits.
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first, so byte 0xa7 becomes "a7" and 0x05 keeps its leading zero; 16 bytes thus
    // give 32 digits.
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

namespace {

// Points the manager's edits at a datastore for one scope.
class EditTargetScope {
 public:
  // The old target is saved before it is overwritten, and the destructor puts it back on early
  // returns too. The manager is held by reference and must outlive the scope.
  EditTargetScope(NetconfManager& m, Datastore target) : m_(m), before_(m.EditTarget()) {
    m_.SetEditTarget(target);
  }
  ~EditTargetScope() { m_.SetEditTarget(before_); }
  EditTargetScope(const EditTargetScope&) = delete;
  EditTargetScope& operator=(const EditTargetScope&) = delete;

 private:
  NetconfManager& m_;
  Datastore before_;
};

void Finish(TransactionReport& r, CommitResult result, Error why) {
  r.result = result;
  r.error = std::move(why);
}

}  // namespace

CandidateStep::CandidateStep(NetconfManager& manager, TransactionOptions options)
    : m_(manager), options_(std::move(options)) {
  // Calling an empty std::function throws, so the default is filled in here and Run can call
  // new_token without a check.
  if (!options_.new_token) options_.new_token = NewPersistToken;
}

Result<void> CandidateStep::LockCandidate(TransactionReport& report) {
  // At most two lock attempts: a dirty candidate on attempt 0 is discarded and retried, on attempt
  // 1 it fails the step.
  for (int attempt = 0;; ++attempt) {
    auto lock = m_.Lock(Datastore::kCandidate);
    if (!lock) return Fail(MakeError("lock candidate: %w", lock.error()));
    switch (lock->kind) {
      case LockOutcome::kLocked:
        return Ok();
      case LockOutcome::kHeld:
        // Stored before the test for empty, so the report's holder stays empty when the refusal
        // names no session.
        report.lock_holder = lock->holder;
        if (lock->holder.empty())
          return Fail(MakeError("lock held by another session: %w", lock->refusal));
        return Fail(MakeError("lock held by session %s: %w", lock->holder, lock->refusal));
      case LockOutcome::kDirty:
        if (attempt > 0)
          return Fail(
              MakeError("candidate still holds uncommitted changes after discard-changes: %w",
                        lock->refusal));
        // Left by a session that died without committing or discarding:
        // nobody can lock until they are thrown away.
        if (auto d = m_.DiscardChanges(); !d)
          return Fail(MakeError("discard-changes of a candidate left dirty: %w", d.error()));
        report.discarded_dirty_candidate = true;
        // Leaves the switch only; the for loop then asks for the lock again.
        break;
    }
  }
}

void CandidateStep::Abandon() {
  // Neither request can be sent on a closed session. Their results are dropped so that the caller
  // reports the failure that led here.
  if (!m_.IsOpen()) return;
  (void)m_.DiscardChanges();
  (void)m_.Unlock(Datastore::kCandidate);
}

TransactionReport CandidateStep::Run(const Edits& edits, const ReadBack& read_back) {
  TransactionReport report;
  const SwitchCapabilities caps = m_.Capabilities();
  auto mode = ResolveCommitMode(options_.mode, caps);
  if (!mode) {
    Finish(report, CommitResult::kFailed, mode.error());
    return report;
  }
  report.mode = *mode;
  if (*mode == CommitMode::kRunning) {
    EditTargetScope scope(m_, Datastore::kRunning);
    // With no candidate there is nothing to discard: edits accepted before the failing one are not
    // undone here.
    if (auto done = edits(m_); !done) Finish(report, CommitResult::kFailed, done.error());
    return report;
  }

  if (auto locked = LockCandidate(report); !locked) {
    Finish(report, CommitResult::kFailed, locked.error());
    return report;
  }
  {
    // The block ends the scope before validate and commit, so the manager's former edit target is
    // back by then.
    EditTargetScope scope(m_, Datastore::kCandidate);
    if (auto done = edits(m_); !done) {
      Abandon();
      Finish(report, CommitResult::kDiscarded, done.error());
      return report;
    }
  }
  if (caps.OffersValidate() && !caps.validate_loses_candidate) {
    if (auto valid = m_.Validate(Datastore::kCandidate); !valid) {
      Abandon();
      Finish(report, CommitResult::kDiscarded, MakeError("validate: %w", valid.error()));
      return report;
    }
  }

  CommitOptions commit;
  if (*mode == CommitMode::kConfirmed) {
    commit.confirmed = true;
    commit.timeout_seconds = options_.confirm_timeout.count();
    // The token is in the report before the commit is sent, so it survives a session that breaks
    // during it. Without 1.1 it stays empty, which Settle reads as a commit tied to this session.
    if (caps.confirmed_commit_11) commit.persist = report.persist_token = options_.new_token();
  }
  if (auto done = m_.Commit(commit); !done) {
    // Without a reply nobody knows whether running changed.
    const bool answered = m_.IsOpen();
    Abandon();
    // answered was taken before Abandon sent its own requests, so it tells how the commit left the
    // session.
    Finish(report, answered ? CommitResult::kDiscarded : CommitResult::kFailed,
           MakeError("commit: %w", done.error()));
    return report;
  }
  if (*mode == CommitMode::kConfirmed) {
    Settle(report, read_back, caps);
    // Settle has already unlocked or lost the session on its failure paths, so the unlock below
    // must not run again.
    if (report.error) return report;
  }
  // The change is in; a lock that stays goes with the session.
  (void)m_.Unlock(Datastore::kCandidate);
  return report;
}

void CandidateStep::Settle(TransactionReport& report, const ReadBack& read_back,
                           const SwitchCapabilities& caps) {
  const bool persisted = !report.persist_token.empty();
  // Used when this session can no longer undo the commit. Nothing is sent; only the message
  // depends on whether a token outlives the session.
  auto left_to_switch = [&](const Error& why) {
    Finish(report, CommitResult::kRolledBack,
           MakeError(persisted ? "confirmed commit not confirmed; the switch reverts it at its "
                                 "confirm timeout: %w"
                               : "confirmed commit not confirmed; the switch reverts it as the "
                                 "session ends: %w",
                     why));
  };
  // Takes the change back: by cancel-commit, or by ending the session.
  auto cancel = [&](const Error& why) {
    if (!m_.IsOpen()) return left_to_switch(why);
    if (caps.confirmed_commit_11) {
      if (auto c = m_.CancelCommit(report.persist_token); !c) {
        // A refused cancel-commit may leave the session open, and then the candidate lock would
        // still be held.
        if (m_.IsOpen()) (void)m_.Unlock(Datastore::kCandidate);
        return left_to_switch(MakeError("%w; cancel-commit failed: %s", why, c.error()));
      }
      (void)m_.Unlock(Datastore::kCandidate);
      return Finish(report, CommitResult::kRolledBack,
                    MakeError("confirmed commit rolled back by cancel-commit: %w", why));
    }
    // Under 1.0 there is no cancel-commit: the end of the issuing session
    // reverts a confirmed commit at once.
    m_.Close();
    // No unlock is needed here, because a NETCONF lock is released when its session ends.
    Finish(report, CommitResult::kRolledBack,
           MakeError("confirmed commit rolled back by closing the session: %w", why));
  };

  if (auto same = read_back ? read_back(m_) : Result<void>(); !same) {
    if (!m_.IsOpen()) return left_to_switch(same.error());
    return cancel(MakeError("read-back differs: %w", same.error()));
  }
  // Makes the change permanent before the confirm timeout reverts it. On failure cancel checks for
  // itself whether the session is still open, so no test is needed here.
  if (auto confirmed = m_.Commit({.persist_id = report.persist_token}); !confirmed)
    return cancel(MakeError("confirming commit: %w", confirmed.error()));
}

}  // namespace qos
