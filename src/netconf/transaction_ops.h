// The pieces a change made whole is built of: datastores, what a switch's
// hello offers for it, and how a lock request can end. The operations
// themselves are NetconfManager's (manager.h); the driver that strings them
// together is CandidateStep (transaction.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qos {

enum class Datastore { kRunning, kCandidate };

// "running" or "candidate": the element name in requests and in error texts.
std::string_view DatastoreName(Datastore d);

inline constexpr std::string_view kCapWritableRunningUrn =
    "urn:ietf:params:netconf:capability:writable-running:1.0";
inline constexpr std::string_view kCapCandidateUrn =
    "urn:ietf:params:netconf:capability:candidate:1.0";
inline constexpr std::string_view kCapConfirmedCommit10Urn =
    "urn:ietf:params:netconf:capability:confirmed-commit:1.0";
inline constexpr std::string_view kCapConfirmedCommit11Urn =
    "urn:ietf:params:netconf:capability:confirmed-commit:1.1";
inline constexpr std::string_view kCapValidate10Urn =
    "urn:ietf:params:netconf:capability:validate:1.0";
inline constexpr std::string_view kCapValidate11Urn =
    "urn:ietf:params:netconf:capability:validate:1.1";

// What a switch offers for transactions, from the capabilities of its hello.
// A capability's parameters (after '?') are ignored.
struct SwitchCapabilities {
  bool writable_running = false;
  bool candidate = false;
  bool confirmed_commit_10 = false;
  bool confirmed_commit_11 = false;  // persist, persist-id, cancel-commit
  bool validate_10 = false;
  bool validate_11 = false;
  // The hello announces a server whose commit after a validate copies
  // nothing to running while it answers ok (see transaction.h).
  bool validate_loses_candidate = false;

  bool OffersConfirmedCommit() const { return confirmed_commit_10 || confirmed_commit_11; }
  bool OffersValidate() const { return validate_10 || validate_11; }

  static SwitchCapabilities FromHello(const std::vector<std::string>& capabilities);
};

// A commit: plain; confirmed (reverted unless confirmed within
// timeout_seconds; `persist` keeps it past the session's end, 1.1 only); or
// the confirming commit of a persisted one (`persist_id`).
struct CommitOptions {
  bool confirmed = false;
  int64_t timeout_seconds = 0;  // 0: the switch's default (600 s)
  std::string persist;
  std::string persist_id;
};

// How a lock request the switch answered ended.
struct LockOutcome {
  enum Kind {
    kLocked,
    kHeld,   // lock-denied: another session holds it
    kDirty,  // resource-denied: the candidate holds changes nobody committed
  };
  Kind kind = kLocked;
  std::string holder;  // kHeld: the holder's session-id; "" when the switch did not say
  Error refusal;       // kHeld, kDirty: the rpc-error, as the session shows one
};

}  // namespace qos
