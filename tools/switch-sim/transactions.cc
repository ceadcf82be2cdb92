/*
 * Keeps the locks, the candidate and the confirmed commit that sessions share, all under mu_.
 * Edits gather in the candidate with their change lines in unsaved_; Commit copies the candidate
 * to running and reports those lines. A confirmed commit also stores the earlier configuration in
 * pending_, which a later commit settles, or which CancelCommit, the end of the owning session or
 * the timer thread restores. Mirror, DropCandidateChanges and Revert expect mu_ to be held, and
 * report_ is called after it is released.
 */
#include "switch-sim/transactions.h"

#include <utility>

#include "base/strf.h"

namespace qos::switchsim {
namespace {

std::string_view Name(Target t) { return t == Target::kRunning ? "running" : "candidate"; }

RpcError InUse(std::string_view what, uint32_t holder) {
  return MakeRpcError("protocol", "in-use", Strf("%s is locked by session %d", what, holder));
}

}  // namespace

RpcError LockDeniedError(uint32_t holder) {
  RpcError e =
      MakeRpcError("protocol", "lock-denied", Strf("the lock is held by session %d", holder));
  // Names the holder as an element too, so a client can read the session id without parsing the
  // message.
  e.info = Strf("<session-id>%d</session-id>", holder);
  return e;
}

TransactionState::TransactionState(Datastore& running,
                                   std::function<void(const std::vector<std::string>&)> report)
    : running_(running), report_(std::move(report)) {}

TransactionState::~TransactionState() {
  {
    // The flag is set under mu_ so the timer cannot miss it between its test and its wait. The
    // lock must be gone before the join, since the timer needs it to wake up and leave its loop. A
    // commit still pending is not reverted here.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

// Keeps an untouched candidate equal to running by copying it afresh before each use. Once
// modified_ is set the copying stops, so later edits of running do not show in the candidate and
// do not overwrite its changes.
void TransactionState::Mirror() {
  if (!modified_) candidate_.RestoreConfig(running_.CopyConfig());
}

// Leaves the candidate's tree as it is: with modified_ false, the next Mirror replaces it from
// running before anyone reads or edits it.
void TransactionState::DropCandidateChanges() {
  modified_ = false;
  unsaved_.clear();
}

TransactionState::Outcome TransactionState::Lock(Target target, uint32_t session) {
  std::lock_guard lock(mu_);
  // Holder 0 means unlocked, which works because session ids start at 1. A session that already
  // holds the lock is denied as well, with its own id in the error.
  if (uint32_t holder = Holder(target); holder != 0)
    return std::unexpected(LockDeniedError(holder));
  if (target == Target::kCandidate && modified_) {
    return std::unexpected(
        MakeRpcError("protocol", "resource-denied",
                     "the candidate holds uncommitted changes: discard-changes before locking it"));
  }
  // Nor running while another session's confirmed commit waits for its confirmation.
  if (target == Target::kRunning && pending_ && pending_->owner != session)
    return std::unexpected(LockDeniedError(pending_->owner));
  Holder(target) = session;
  return {};
}

TransactionState::Outcome TransactionState::Unlock(Target target, uint32_t session) {
  std::lock_guard lock(mu_);
  if (Holder(target) != session) {
    return std::unexpected(MakeRpcError("protocol", "operation-failed",
                                        Strf("this session holds no lock on %s", Name(target))));
  }
  Holder(target) = 0;
  // Giving up the candidate lock throws away uncommitted changes, so they do not pass to the next
  // session.
  if (target == Target::kCandidate) DropCandidateChanges();
  return {};
}

TransactionState::Changes TransactionState::EditRunning(uint32_t session, pugi::xml_node config,
                                                        std::string_view default_op) {
  // A lock is not required, but another session's lock blocks the edit. The change lines go back
  // to the caller and are not reported here.
  std::lock_guard lock(mu_);
  if (running_holder_ != 0 && running_holder_ != session)
    return std::unexpected(InUse("running", running_holder_));
  return running_.Edit(config, default_op);
}

TransactionState::Changes TransactionState::EditCandidate(uint32_t session, pugi::xml_node config,
                                                          std::string_view default_op) {
  std::lock_guard lock(mu_);
  if (candidate_holder_ != 0 && candidate_holder_ != session)
    return std::unexpected(InUse("candidate", candidate_holder_));
  Mirror();
  auto changes = candidate_.Edit(config, default_op);
  // A failed edit leaves modified_ alone, so a candidate that was unmodified is copied from
  // running again at its next use.
  if (!changes) return changes;
  modified_ = true;
  unsaved_.insert(unsaved_.end(), changes->begin(), changes->end());
  return changes;
}

void TransactionState::ReadCandidate(const std::vector<FilterNode>* filter, std::string& out) {
  std::lock_guard lock(mu_);
  Mirror();
  candidate_.Read(filter, true, out);
}

TransactionState::Outcome TransactionState::Commit(uint32_t session, const CommitRequest& request) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    // A commit reads one configuration and writes the other, so another session's lock on either
    // blocks it.
    for (Target t : {Target::kRunning, Target::kCandidate}) {
      if (uint32_t holder = Holder(t); holder != 0 && holder != session)
        return std::unexpected(InUse(Name(t), holder));
    }
    if (pending_) {
      // Only the commit's own session, or one that names its persist token,
      // may confirm it or follow it up.
      if (pending_->persist) {
        if (!request.persist_id) {
          return std::unexpected(MakeRpcError(
              "protocol", "in-use", "a confirmed commit with a persist token is pending"));
        }
        if (*request.persist_id != *pending_->persist) {
          return std::unexpected(
              MakeRpcError("protocol", "invalid-value", "persist-id matches no confirmed commit"));
        }
      } else if (request.persist_id) {
        return std::unexpected(
            MakeRpcError("protocol", "invalid-value", "persist-id matches no confirmed commit"));
      } else if (pending_->owner != session) {
        return std::unexpected(
            MakeRpcError("protocol", "in-use",
                         Strf("a confirmed commit of session %d is pending", pending_->owner)));
      }
    } else if (request.persist_id) {
      return std::unexpected(MakeRpcError("protocol", "operation-failed",
                                          "no confirmed commit with a persist token is pending"));
    }

    // A follow-up confirmed commit inherits the first one's saved configuration. If running went
    // from A to B and then to C by two confirmed commits, a timeout goes back to A, not B. The
    // copy has to be taken before running is overwritten below.
    ConfigTrees before;
    if (request.confirmed) before = pending_ ? std::move(pending_->before) : running_.CopyConfig();
    // With an unmodified candidate running stays as it is, so a plain commit then does no more
    // than confirm the pending one.
    if (modified_) running_.RestoreConfig(candidate_.CopyConfig());
    lines = std::move(unsaved_);
    DropCandidateChanges();
    if (request.confirmed) {
      pending_ = Pending{.owner = session,
                         .persist = request.persist,
                         .before = std::move(before),
                         .deadline = std::chrono::steady_clock::now() + request.timeout};
      // The thread starts with the first confirmed commit and serves later ones too. It waits on
      // mu_ until this block ends, so it sees pending_ complete.
      if (!timer_.joinable()) timer_ = std::thread([this] { TimerLoop(); });
    } else {
      pending_.reset();
    }
  }
  // Wakes the timer to look at pending_ again: the new deadline may be earlier than the one it
  // sleeps on, or there may be none left.
  cv_.notify_all();
  if (!lines.empty()) report_(lines);
  return {};
}

TransactionState::Outcome TransactionState::CancelCommit(
    uint32_t session, const std::optional<std::string>& persist_id) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    if (!pending_) {
      return std::unexpected(
          MakeRpcError("protocol", "operation-failed", "no confirmed commit is pending"));
    }
    // With a persist token the token alone decides and any session may cancel; without one only
    // the owning session may.
    if (pending_->persist) {
      if (!persist_id) {
        return std::unexpected(MakeRpcError("protocol", "missing-element",
                                            "the pending confirmed commit needs its persist-id"));
      }
      if (*persist_id != *pending_->persist) {
        return std::unexpected(
            MakeRpcError("protocol", "invalid-value", "persist-id matches no confirmed commit"));
      }
    } else if (persist_id) {
      return std::unexpected(
          MakeRpcError("protocol", "invalid-value", "persist-id matches no confirmed commit"));
    } else if (pending_->owner != session) {
      return std::unexpected(
          MakeRpcError("protocol", "operation-failed",
                       Strf("the confirmed commit is session %d's", pending_->owner)));
    }
    lines = Revert("cancel-commit");
  }
  cv_.notify_all();
  report_(lines);
  return {};
}

TransactionState::Outcome TransactionState::Discard(uint32_t session) {
  std::lock_guard lock(mu_);
  if (candidate_holder_ != 0 && candidate_holder_ != session)
    return std::unexpected(InUse("candidate", candidate_holder_));
  DropCandidateChanges();
  return {};
}

// Releases whatever the session held. Its confirmed commit is reverted only when it has no persist
// token; with one it outlives the session, until it is confirmed, cancelled or timed out.
void TransactionState::EndSession(uint32_t session) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    if (running_holder_ == session) running_holder_ = 0;
    if (candidate_holder_ == session) {
      candidate_holder_ = 0;
      DropCandidateChanges();
    }
    if (pending_ && !pending_->persist && pending_->owner == session)
      lines = Revert(Strf("session %d ended", session));
  }
  cv_.notify_all();
  if (!lines.empty()) report_(lines);
}

// Marks the candidate as modified without a session and without looking at locks. No lines are
// added to unsaved_, so a later commit applies these changes without reporting them. If the XML or
// the edit fails, modified_ keeps its value.
Result<void> TransactionState::LeaveCandidateDirty(std::string_view config) {
  std::lock_guard lock(mu_);
  Mirror();
  if (!config.empty()) {
    pugi::xml_document doc;
    // The wrapper gives Edit a single parent node, even when config holds several elements side by
    // side.
    const std::string wrapped = "<config>" + std::string(config) + "</config>";
    if (!doc.load_buffer(wrapped.data(), wrapped.size()))
      return Fail(MakeError("dirty-candidate: config is not XML: %s", config));
    auto changes = candidate_.Edit(doc.document_element(), "merge");
    if (!changes) return Fail(MakeError("dirty-candidate: %s", changes.error().message));
  }
  modified_ = true;
  return Ok();
}

bool TransactionState::CandidateModified() const {
  std::lock_guard lock(mu_);
  return modified_;
}

bool TransactionState::CommitPending() const {
  std::lock_guard lock(mu_);
  return pending_.has_value();
}

// Needs mu_ held and pending_ set. Returns the line for the caller to report once it has released
// the lock.
std::vector<std::string> TransactionState::Revert(std::string_view why) {
  running_.RestoreConfig(pending_->before);
  pending_.reset();
  return {Strf("commit: confirmed commit reverted (%s)", why)};
}

void TransactionState::TimerLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!pending_) {
      cv_.wait(lock);
      continue;
    }
    // The deadline is copied because pending_ can be reset or replaced while the wait has mu_
    // released. After each wake-up the loop tests everything again, so a spurious wake-up or a
    // deadline moved by a new commit reverts nothing too early.
    if (const auto deadline = pending_->deadline; std::chrono::steady_clock::now() < deadline) {
      cv_.wait_until(lock, deadline);
      continue;
    }
    std::vector<std::string> lines = Revert("timeout");
    // Reporting runs without the lock, so a slow sink does not hold up the sessions. stopping_ and
    // pending_ may change meanwhile; both are read again after relocking.
    lock.unlock();
    report_(lines);
    lock.lock();
  }
}

}  // namespace qos::switchsim
