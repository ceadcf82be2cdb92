// One simulated switch: its settings, datastore, faults, recorded rpcs and
// the sink its applied changes are printed to. Shared by every session to it;
// all methods are thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "switch-sim/datastore.h"
#include "switch-sim/faults.h"
#include "switch-sim/modules.h"
#include "switch-sim/transactions.h"

namespace qos::switchsim {

struct SwitchConfig {
  std::string address = "127.0.0.1";  // the local address its sessions arrive on
  std::string user = "netconf";
  std::string password = "netconf";
  std::string product_ver = "V200R019C10SPC800";  // empty: systemInfo without productVer
  bool base10_only = false;  // advertise only base 1.0 (end-of-message framing throughout)
  size_t chunk_size = 0;     // chunked replies split into chunks of this size; 0: one chunk
  // Capabilities advertised after the base ones, full URNs (modules.h); the
  // candidate, confirmed-commit and validate operations exist only when offered.
  std::vector<std::string> capabilities;
};

struct RecordedRpc {
  uint32_t session_id = 0;
  std::string operation;  // local name of the operation element: "get", "edit-config", ...
  std::string message_id;
  std::string xml;  // the whole <rpc> message as received
};

class Switch {
 public:
  explicit Switch(SwitchConfig config);
  Switch(const Switch&) = delete;
  Switch& operator=(const Switch&) = delete;

  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  const SwitchConfig& config() const { return config_; }
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  const std::string& address() const { return config_.address; }
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  Datastore& datastore() { return store_; }
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  const Datastore& datastore() const { return store_; }
  // Locks, candidate and confirmed commit: the state the sessions share.
  TransactionState& Transactions() { return transactions_; }
  bool Offers(std::string_view capability) const;

  uint32_t NextSessionId() { return ++last_session_id_; }
  bool CheckPassword(std::string_view user, std::string_view password) const;

  // A dirty-candidate fault takes effect at once (and is not kept).
  void AddFault(Fault f);
  void ClearFaults();
  std::vector<Fault> Faults() const;
  bool HasFault(FaultKind kind) const;
  // The faults that fire for one message, each counted once against `times`.
  // `modules` are the modules the request touches (empty: none named).
  std::vector<Fault> TakeFaults(std::string_view operation,
                                std::span<const ModuleDef* const> modules);

  void Record(RecordedRpc rpc);
  std::vector<RecordedRpc> Rpcs() const;
  std::vector<RecordedRpc> Rpcs(std::string_view operation) const;
  void ClearRpcs();

  // Lines of applied edits go to the sink as "[address] qos: ..."; none by default.
  void SetChangeSink(std::function<void(const std::string&)> sink);
  void ReportChanges(const std::vector<std::string>& lines);

 private:
  const SwitchConfig config_;
  Datastore store_;
  std::atomic<uint32_t> last_session_id_{0};
  mutable std::mutex mu_;
  std::vector<Fault> faults_;                     // guarded by mu_
  std::vector<RecordedRpc> rpcs_;                 // guarded by mu_
  std::function<void(const std::string&)> sink_;  // guarded by mu_
  // Last: its timer reports through the members above, so it stops first.
  TransactionState transactions_;
};

}  // namespace qos::switchsim
