// What each device operation makes of its raw call's outcome: the reply read
// into records, the treatment of an empty reply, and the operation's own log
// lines (ERROR, main log) and error texts. The methods of NetconfManager send
// the payload and hand the call's result to these; kept apart from the
// session so that every path can be exercised without a switch.
//
// `reply` is the content of <data> (empty for an empty data) or the call's
// error; `done` is an edit's outcome. A call abandoned by its caller's context
// (IsCallAbandoned) fails as any other but logs no line: the context's end
// has been told where it ended.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "netconf/records.h"
#include "netconf/transaction_ops.h"

namespace qos {

struct RpcReply;  // session.h

// An edit-config's reply once its error-severity rpc-errors have failed the
// call: success only with <ok/>. A reply holding anything else (a <data>, or
// nothing but rpc-error warnings) does not say the edit was applied and
// fails ("rpc-reply holds <data> where ok was expected").
Result<void> EditReplyResult(const RpcReply& reply);

// The error-severity rpc-errors of a reply (warnings and those of another
// severity left out; a missing severity counts as error), with what the
// transaction operations need beyond the shown fields: the <session-id> in
// <error-info> (a lock-denied names the lock's holder there; "" when none).
struct RpcErrorDetail {
  std::string type, tag, message, session_id;
};
Result<std::vector<RpcErrorDetail>> ReadRpcErrorDetails(const RpcReply& reply);

// A lock's reply: kLocked on <ok/>; kHeld for lock-denied (the holder from
// error-info); kDirty for resource-denied (a candidate holding changes
// nobody committed); any other rpc-error or reply fails.
Result<LockOutcome> LockReplyResult(const RpcReply& reply);

// huawei-qos
Result<std::vector<InterfaceDs>> GetInterfaceDsLevelResult(const Result<std::string>& reply);
Result<std::vector<QosIfLr>> GetInterfacesQosLrResult(const Result<std::string>& reply);
Result<std::vector<QosGlobalPolicyApply>> GetGlobalTrafficPolicyResult(
    const Result<std::string>& reply);
Result<void> SetInterfacesDsLevelResult(const Result<void>& done);
Result<void> SetInterfacesQosLrResult(const Result<void>& done);
Result<void> SetGlobalTrafficPolicyResult(const Result<void>& done);
Result<void> RemoveGlobalTrafficPolicyResult(const Result<void>& done);

// huawei-arp, huawei-mac
Result<std::vector<ArpTable>> GetArpTableResult(const Result<std::string>& reply);
Result<std::vector<ArpTable6850>> GetArpTableForSwitch6850Result(const Result<std::string>& reply);
Result<std::vector<MacAddressTable>> GetMacAddressResult(const Result<std::string>& reply);

// huawei-acl: the reads join the rules of every group found, in order.
Result<std::vector<AclRuleAdv4>> GetIpv4AclGroupResult(const Result<std::string>& reply);
Result<std::vector<AclRuleAdv6>> GetIpv6AclGroupResult(const Result<std::string>& reply);
Result<void> Ipv4AclEditResult(const Result<void>& done);  // adds and removals alike
Result<void> Ipv6AclEditResult(const Result<void>& done);

}  // namespace qos
