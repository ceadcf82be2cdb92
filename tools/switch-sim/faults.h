// Faults a simulated switch can be told to show, per switch, from a scenario
// file or from a test at run time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "switch-sim/datastore.h"

namespace qos::switchsim {

enum class FaultKind {
  kRpcError,        // answer with `error` (several matching faults: several rpc-errors)
  kDelay,           // answer after `delay`
  kHang,            // never answer this or any later message of the session
  kDrop,            // send half of the reply, then drop the connection
  kMalformed,       // answer with a reply that is not well-formed XML
  kEmptyData,       // answer get/get-config with an empty <data/>
  kNoSessionId,     // the server hello carries no session-id
  kRejectPassword,  // refuse every password
  // Hostile shapes, sent piece by piece without ever being built whole:
  kEndlessHello,   // the server hello never ends (no end mark, capabilities for ever)
  kEndlessChunks,  // the reply is chunk after chunk, never the end of chunks
  kHugeChunk,      // the reply announces one chunk of `size` bytes, then sends data without end
  kDeepNesting,    // the reply's data nests `depth` elements deep
  kNoEndMark,      // the reply goes on without end and never sends "]]>]]>"
  // Transactions:
  kLockHeld,        // a lock is refused as held by session `holder` (lock only)
  kDropAfterReply,  // send the whole reply, then drop the connection
  kChangeRunning,   // after the rpc succeeded, merge `config` into running behind the client
  kDirtyCandidate,  // on being added: the candidate holds uncommitted changes (`config`), no lock
};

// "rpc-error", "delay", "hang", "drop", "malformed", "empty-data",
// "no-session-id", "reject-password", "endless-hello", "endless-chunks",
// "huge-chunk", "deep-nesting", "no-end-mark", "lock-held", "drop-after-reply",
// "change-running", "dirty-candidate"; nullopt for anything else.
std::optional<FaultKind> ParseFaultKind(std::string_view s);
std::string_view FaultKindName(FaultKind k);

struct Fault {
  FaultKind kind = FaultKind::kRpcError;
  // Operations it applies to: "hello", "get", "get-config", "edit-config",
  // "close-session", ... Empty: every rpc (not the hello). An endless-hello
  // applies to the hello only, and a lock-held to lock only, whatever this
  // says.
  std::vector<std::string> operations;
  // Only rpcs whose filter or config touches this module ("huawei-qos" or
  // "qos"); empty: any. An unfiltered get touches every module.
  std::string module;
  RpcError error;                      // kRpcError
  std::chrono::milliseconds delay{0};  // kDelay
  int times = 0;                       // fire this often, then retire; 0: forever
  uint64_t size = 0;                   // kHugeChunk: the announced size; 0: 4294967295
  std::size_t depth = 0;               // kDeepNesting: levels; 0: a million
  uint32_t holder = 0;                 // kLockHeld: the session-id named as the holder
  // kChangeRunning, kDirtyCandidate: module top elements (each with its
  // xmlns) to merge, as inside an edit-config's <config>.
  std::string config;
};

// An rpc-error answer to `operation` saying `message` (the other RpcError
// fields at their defaults: application, operation-failed, error), `times`
// times (0: for ever).
inline Fault RpcErrorFault(std::string operation, std::string message, int times = 0) {
  return {.kind = FaultKind::kRpcError,
          .operations = {std::move(operation)},
          .error = {.message = std::move(message)},
          .times = times};
}

}  // namespace qos::switchsim
