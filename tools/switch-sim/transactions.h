// Locks, the candidate datastore and the confirmed commit of one switch,
// shared by all its sessions (RFC 6241 sections 7.5, 7.6, 8.3 and 8.4).
//
// The candidate mirrors running until an edit changes it; commit copies it
// to running, discard-changes and the end of its lock throw its changes
// away. A confirmed commit keeps running's trees from before it and puts
// them back when its timeout passes, on cancel-commit, or when the session
// that issued it ends without having given a persist token. Thread-safe; the
// timeout runs on a thread of its own, started by the first confirmed commit
// and joined by the destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "switch-sim/datastore.h"

namespace qos::switchsim {

enum class Target { kRunning, kCandidate };

struct CommitRequest {
  bool confirmed = false;
  std::chrono::seconds timeout{600};
  std::optional<std::string> persist;     // :confirmed-commit:1.1
  std::optional<std::string> persist_id;  // :confirmed-commit:1.1
};

// The refusal of a lock held by `holder`: lock-denied, the holder's
// session-id in error-info.
RpcError LockDeniedError(uint32_t holder);

class TransactionState {
 public:
  using Outcome = std::expected<void, RpcError>;
  using Changes = std::expected<std::vector<std::string>, RpcError>;

  // `report` receives the change lines of each commit and a line for each
  // revert; it is called without any lock of this class held.
  TransactionState(Datastore& running, std::function<void(const std::vector<std::string>&)> report);
  ~TransactionState();
  TransactionState(const TransactionState&) = delete;
  TransactionState& operator=(const TransactionState&) = delete;

  Outcome Lock(Target target, uint32_t session);
  Outcome Unlock(Target target, uint32_t session);
  // Edits of either datastore; refused with in-use while another session
  // holds its lock. A running edit's lines are for the caller to report.
  Changes EditRunning(uint32_t session, pugi::xml_node config, std::string_view default_op);
  Changes EditCandidate(uint32_t session, pugi::xml_node config, std::string_view default_op);
  void ReadCandidate(const std::vector<FilterNode>* filter, std::string& out);
  Outcome Commit(uint32_t session, const CommitRequest& request);
  Outcome CancelCommit(uint32_t session, const std::optional<std::string>& persist_id);
  Outcome Discard(uint32_t session);

  // Releases the session's locks (its candidate changes go with the
  // candidate's lock) and reverts its confirmed commit unless that has a
  // persist token.
  void EndSession(uint32_t session);
  // Leaves changes in the candidate as a session that died without a lock
  // would: `config` merged into it (nothing when empty), marked modified.
  Result<void> LeaveCandidateDirty(std::string_view config);

  bool CandidateModified() const;
  bool CommitPending() const;

 private:
  struct Pending {
    uint32_t owner = 0;
    std::optional<std::string> persist;
    ConfigTrees before;
    std::chrono::steady_clock::time_point deadline;
  };

  uint32_t& Holder(Target t) { return t == Target::kRunning ? running_holder_ : candidate_holder_; }
  uint32_t Holder(Target t) const {
    return t == Target::kRunning ? running_holder_ : candidate_holder_;
  }
  // Fills a candidate that holds no changes from running.
  void Mirror();
  void DropCandidateChanges();
  // Puts running back as it was before the pending confirmed commit.
  std::vector<std::string> Revert(std::string_view why);
  void TimerLoop();

  Datastore& running_;
  const std::function<void(const std::vector<std::string>&)> report_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Datastore candidate_;               // guarded by mu_
  bool modified_ = false;             // guarded by mu_
  std::vector<std::string> unsaved_;  // change lines of the candidate's edits; guarded by mu_
  uint32_t running_holder_ = 0;       // session holding running's lock, 0: none; guarded by mu_
  uint32_t candidate_holder_ = 0;     // guarded by mu_
  std::optional<Pending> pending_;    // guarded by mu_
  bool stopping_ = false;             // guarded by mu_
  std::thread timer_;                 // started by the first confirmed commit
};

}  // namespace qos::switchsim
