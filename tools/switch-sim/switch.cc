/*
 * Holds the state that sessions to one simulated switch share, and answers what a session asks of
 * it. A session takes the faults that fit an operation with TakeFaults and logs the rpc with
 * Record. Faults, recorded rpcs and the change sink sit behind mu_, while locks, candidate and
 * confirmed commits live in the transaction state, which has a mutex of its own. Changes applied
 * there come back through ReportChanges, on whichever thread applied them.
 */
#include "switch-sim/switch.h"

#include <algorithm>
#include <array>
#include <utility>

#include "switch-sim/tables.h"

namespace qos::switchsim {
namespace {

// Read in both directions, so kinds and names must each stay unique. The size is written out: with
// fewer rows the rest would be value-initialised, and their empty name would match an empty string
// in ParseFaultKind.
constexpr std::array<std::pair<FaultKind, std::string_view>, 17> kKindNames{{
    {FaultKind::kRpcError, "rpc-error"},
    {FaultKind::kDelay, "delay"},
    {FaultKind::kHang, "hang"},
    {FaultKind::kDrop, "drop"},
    {FaultKind::kMalformed, "malformed"},
    {FaultKind::kEmptyData, "empty-data"},
    {FaultKind::kNoSessionId, "no-session-id"},
    {FaultKind::kRejectPassword, "reject-password"},
    {FaultKind::kEndlessHello, "endless-hello"},
    {FaultKind::kEndlessChunks, "endless-chunks"},
    {FaultKind::kHugeChunk, "huge-chunk"},
    {FaultKind::kDeepNesting, "deep-nesting"},
    {FaultKind::kNoEndMark, "no-end-mark"},
    {FaultKind::kLockHeld, "lock-held"},
    {FaultKind::kDropAfterReply, "drop-after-reply"},
    {FaultKind::kChangeRunning, "change-running"},
    {FaultKind::kDirtyCandidate, "dirty-candidate"},
}};

// Decides whether a fault fires for one message. The kinds turned away first do not belong to a
// message: two are looked up by HasFault or act outside an operation, and dirty-candidate acts in
// AddFault.
bool Applies(const Fault& f, std::string_view op, std::span<const ModuleDef* const> modules) {
  if (f.kind == FaultKind::kNoSessionId || f.kind == FaultKind::kRejectPassword) return false;
  if (f.kind == FaultKind::kDirtyCandidate) return false;
  if (f.kind == FaultKind::kEndlessHello) return op == "hello";
  if (f.kind == FaultKind::kLockHeld && op != "lock") return false;
  // Without a list of operations a fault fits everything but the hello; "hello" has to be listed
  // to be hit. A lock-held fault listing only "get" never fires, as it must pass this test too.
  if (f.operations.empty() ? op == "hello"
                           : std::ranges::find(f.operations, op) == f.operations.end())
    return false;
  if (f.module.empty()) return true;
  // Matches by pointer, so the span must hold the same ModuleDef objects that FindModule returns.
  // A request that names no module never hits a fault bound to one.
  const ModuleDef* want = FindModule(f.module);
  return std::ranges::find(modules, want) != modules.end();
}

}  // namespace

std::optional<FaultKind> ParseFaultKind(std::string_view s) {
  for (const auto& [k, name] : kKindNames)
    if (name == s) return k;
  return std::nullopt;
}

std::string_view FaultKindName(FaultKind k) {
  for (const auto& [kind, name] : kKindNames)
    if (kind == k) return name;
  return "?";
}

// The transactions keep a reference to store_ and a callback into this object, which is why a
// Switch can be neither copied nor assigned.
Switch::Switch(SwitchConfig config)
    : config_(std::move(config)),
      transactions_(store_,
                    [this](const std::vector<std::string>& lines) { ReportChanges(lines); }) {
  SetProductVer(store_, config_.product_ver);
}

bool Switch::Offers(std::string_view capability) const {
  return std::ranges::find(config_.capabilities, capability) != config_.capabilities.end();
}

bool Switch::CheckPassword(std::string_view user, std::string_view password) const {
  // Only looks at the fault and does not use it up, so logins fail until ClearFaults.
  if (HasFault(FaultKind::kRejectPassword)) return false;
  // Looks at every byte, so the time taken does not tell how much matched.
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differing bits pile up in diff and are never cleared: 'a' against 'b' gives 0x61 ^ 0x62 =
    // 0x03, and later equal bytes leave it at 3.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
  };
  // Both results are computed before they are combined, so a wrong user name does not skip the
  // password comparison.
  bool user_ok = same(user, config_.user);
  bool password_ok = same(password, config_.password);
  return user_ok && password_ok;
}

void Switch::AddFault(Fault f) {
  if (f.kind == FaultKind::kDirtyCandidate) {
    (void)transactions_.LeaveCandidateDirty(f.config);
    return;
  }
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(f));
}

void Switch::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::vector<Fault> Switch::Faults() const {
  std::lock_guard lock(mu_);
  return faults_;
}

bool Switch::HasFault(FaultKind kind) const {
  std::lock_guard lock(mu_);
  return std::ranges::any_of(faults_, [&](const Fault& f) { return f.kind == kind; });
}

// Faults come back in the order they were added, as copies made before the count drops. With times
// = 2 the first match leaves 1 and the second reaches 0 and erases the fault; times = 0 is not
// counted down and fires until cleared.
std::vector<Fault> Switch::TakeFaults(std::string_view op,
                                      std::span<const ModuleDef* const> modules) {
  std::lock_guard lock(mu_);
  std::vector<Fault> hit;
  for (auto it = faults_.begin(); it != faults_.end();) {
    if (!Applies(*it, op, modules)) {
      ++it;
      continue;
    }
    hit.push_back(*it);
    if (it->times > 0 && --it->times == 0) {
      it = faults_.erase(it);
    } else {
      ++it;
    }
  }
  return hit;
}

void Switch::Record(RecordedRpc rpc) {
  std::lock_guard lock(mu_);
  rpcs_.push_back(std::move(rpc));
}

// Returns a copy, so the caller can walk it while sessions go on recording.
std::vector<RecordedRpc> Switch::Rpcs() const {
  std::lock_guard lock(mu_);
  return rpcs_;
}

std::vector<RecordedRpc> Switch::Rpcs(std::string_view operation) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRpc> out;
  for (const RecordedRpc& r : rpcs_)
    if (r.operation == operation) out.push_back(r);
  return out;
}

void Switch::ClearRpcs() {
  std::lock_guard lock(mu_);
  rpcs_.clear();
}

void Switch::SetChangeSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void Switch::ReportChanges(const std::vector<std::string>& lines) {
  // The sink is copied under mu_ and called without it, so it may call back into this switch
  // without deadlock. It can therefore run on several threads at once, and a sink just replaced
  // may still get lines.
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(mu_);
    sink = sink_;
  }
  if (!sink) return;
  for (const std::string& line : lines) sink("[" + config_.address + "] " + line);
}

}  // namespace qos::switchsim
