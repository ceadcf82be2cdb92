// Faults a simulated switch can be told to show, per switch, from a scenario
// file or from a test at run time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "switch-sim/datastore.h"

namespace qos::switchsim {

enum class FaultKind {
  kRpcError,          // answer with `error` (several matching faults: several rpc-errors)
  kDelay,             // answer after `delay`
  kHang,              // never answer this or any later message of the session
  kDrop,              // send half of the reply, then drop the connection
  kMalformed,         // answer with a reply that is not well-formed XML
  kEmptyData,         // answer get/get-config with an empty <data/>
  kNoSessionId,       // the server hello carries no session-id
  kRejectPassword,    // refuse every password
};

// "rpc-error", "delay", "hang", "drop", "malformed", "empty-data",
// "no-session-id", "reject-password"; nullopt for anything else.
std::optional<FaultKind> ParseFaultKind(std::string_view s);
std::string_view FaultKindName(FaultKind k);

struct Fault {
  FaultKind kind = FaultKind::kRpcError;
  // Operations it applies to: "hello", "get", "get-config", "edit-config",
  // "close-session", ... Empty: every rpc (not the hello).
  std::vector<std::string> operations;
  // Only rpcs whose filter or config touches this module ("huawei-qos" or
  // "qos"); empty: any. An unfiltered get touches every module.
  std::string module;
  RpcError error;                      // kRpcError
  std::chrono::milliseconds delay{0};  // kDelay
  int times = 0;                       // fire this often, then retire; 0: forever
};

}  // namespace qos::switchsim
