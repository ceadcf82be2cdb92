// The transaction operations of a session: locks, validate, commit,
// cancel-commit, discard-changes, and what the hello offers for them.
#include "netconf/transaction_ops.h"

#include <algorithm>

#include "netconf/manager.h"
#include "netconf/op_results.h"
#include "netconf/requests.h"
#include "netconf/session.h"

namespace qos {
namespace {

// Servers that announce this module (netconfd) answer a commit after a
// validate with ok and copy nothing to running.
constexpr std::string_view kValidateLosesCandidateModule = "http://netconfcentral.org/ns/yuma";

// The result is a view into cap, so the string behind it has to outlive it. Without a '?' find
// gives npos, and substr(0, npos) is the whole capability.
std::string_view WithoutParameters(std::string_view cap) { return cap.substr(0, cap.find('?')); }

}  // namespace

std::string_view DatastoreName(Datastore d) {
  return d == Datastore::kCandidate ? "candidate" : "running";
}

// The flags are or-ed together, so the order of the capabilities and duplicates do not matter, and
// an unknown one changes nothing.
SwitchCapabilities SwitchCapabilities::FromHello(const std::vector<std::string>& capabilities) {
  SwitchCapabilities c;
  for (const std::string& raw : capabilities) {
    const std::string_view cap = WithoutParameters(raw);
    c.writable_running |= cap == kCapWritableRunningUrn;
    c.candidate |= cap == kCapCandidateUrn;
    c.confirmed_commit_10 |= cap == kCapConfirmedCommit10Urn;
    c.confirmed_commit_11 |= cap == kCapConfirmedCommit11Urn;
    c.validate_10 |= cap == kCapValidate10Urn;
    c.validate_11 |= cap == kCapValidate11Urn;
    // A prefix match, unlike the exact ones above: a longer URI that begins with the module's
    // still sets the flag.
    c.validate_loses_candidate |= cap.starts_with(kValidateLosesCandidateModule);
  }
  return c;
}

namespace {

// Turns a missing session into an error, so the operations below can pass session_.get()
// unchecked.
Result<RpcReply> CallOn(NetconfSession* session, const std::string& operation) {
  if (!session) return Fail(Error("netconf session is closed"));
  return session->Call(operation);
}

// There are two ways to fail here: the call itself brings no reply, or EditReplyResult judges the
// reply that came.
Result<void> OkCall(NetconfSession* session, const std::string& operation) {
  auto reply = CallOn(session, operation);
  if (!reply) return Fail(reply.error());
  return EditReplyResult(*reply);
}

}  // namespace

Result<LockOutcome> NetconfManager::Lock(Datastore target) {
  // Lock goes through Exchange and not CallOn, so it needs its own check for a missing session.
  if (!session_) return Fail(Error("netconf session is closed"));
  auto reply =
      session_->Exchange(RequestXml(LockReq{.target = std::string(DatastoreName(target))}));
  if (!reply) return Fail(reply.error());
  // A refusal can thus come back as a LockOutcome with its kind, apart from the errors of the
  // exchange itself.
  return LockReplyResult(*reply);
}

Result<void> NetconfManager::Unlock(Datastore target) {
  return OkCall(session_.get(),
                RequestXml(UnlockReq{.target = std::string(DatastoreName(target))}));
}

Result<void> NetconfManager::Validate(Datastore source) {
  return OkCall(session_.get(),
                RequestXml(ValidateReq{.source = std::string(DatastoreName(source))}));
}

// The options go into the request as they are; which of them make sense together is up to the
// caller.
Result<void> NetconfManager::Commit(const CommitOptions& options) {
  return OkCall(session_.get(), RequestXml(CommitReq{.confirmed = options.confirmed,
                                                     .confirm_timeout = options.timeout_seconds,
                                                     .persist = options.persist,
                                                     .persist_id = options.persist_id}));
}

Result<void> NetconfManager::CancelCommit(const std::string& persist_id) {
  return OkCall(session_.get(), RequestXml(CancelCommitReq{.persist_id = persist_id}));
}

Result<void> NetconfManager::DiscardChanges() {
  return OkCall(session_.get(), RequestXml(DiscardChangesReq{}));
}

SwitchCapabilities NetconfManager::Capabilities() const {
  // With no session all flags are false, which looks the same as a switch that offers nothing.
  if (!session_) return {};
  return SwitchCapabilities::FromHello(session_->server_capabilities());
}

bool NetconfManager::IsOpen() const { return session_ && !session_->broken(); }

}  // namespace qos
