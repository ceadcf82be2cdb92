// What each device operation makes of its raw call's outcome: the reply read
// into records, the treatment of an empty reply, and the operation's own log
// lines (ERROR, main log) and error texts. The methods of NetconfManager send
// the payload and hand the call's result to these; kept apart from the
// session so that every path can be exercised without a switch.
//
// `reply` is the content of <data> (empty for an empty data) or the call's
// error, and what the reader the call gave the session read of it (each read
// has a reader below); `done` is an edit's outcome. A call abandoned by its
// caller's context (IsCallAbandoned) fails as any other but logs no line:
// the context's end has been told where it ended.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netconf/records.h"
#include "netconf/reply_reader.h"
#include "netconf/transaction_ops.h"
#include "netconf/xml_scan.h"

namespace qos {

struct RpcReply;  // session.h

// A read's reply as the operations below take it. Built where it is used,
// never moved: the content may be a view into the text it holds.
class DataReply {
 public:
  // A content in hand (or the call's error): its entries are read from it.
  // Implicit, so that a content's text may stand for its reply.
  DataReply(const Result<std::string>& content);
  DataReply(const std::string& content);
  // The content of <data> at [begin, end) of a reply's text, with the reader
  // the call gave the session.
  DataReply(std::string text, size_t begin, size_t end, std::shared_ptr<DataReader> reader);
  DataReply(const DataReply&) = delete;
  DataReply& operator=(const DataReply&) = delete;

  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  const Result<std::string_view>& content() const { return content_; }
  // ReadEntries of the content: what the reader read of it as the reply
  // came in when it read these entries, otherwise read now. Once.
  template <Record T>
  Result<std::vector<T>> Entries(std::span<const std::string_view> path) const {
    if (auto* read = dynamic_cast<EntriesReader<T>*>(reader_.get()); read && read->Reads(path))
      if (auto got = read->Take()) return std::move(*got);
    return ReadEntries<T>(*content_, path);
  }

 private:
  std::string text_;  // when it holds the reply
  Result<std::string_view> content_;
  std::shared_ptr<DataReader> reader_;
};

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
Result<std::vector<InterfaceDs>> GetInterfaceDsLevelResult(const DataReply& reply);
Result<std::vector<QosIfLr>> GetInterfacesQosLrResult(const DataReply& reply);
Result<std::vector<QosGlobalPolicyApply>> GetGlobalTrafficPolicyResult(const DataReply& reply);
std::shared_ptr<DataReader> InterfaceDsLevelReader();
std::shared_ptr<DataReader> InterfacesQosLrReader();
std::shared_ptr<DataReader> GlobalTrafficPolicyReader();
Result<void> SetInterfacesDsLevelResult(const Result<void>& done);
Result<void> SetInterfacesQosLrResult(const Result<void>& done);
Result<void> SetGlobalTrafficPolicyResult(const Result<void>& done);
Result<void> RemoveGlobalTrafficPolicyResult(const Result<void>& done);

// huawei-arp, huawei-mac
Result<std::vector<ArpTable>> GetArpTableResult(const DataReply& reply);
Result<std::vector<ArpTable6850>> GetArpTableForSwitch6850Result(const DataReply& reply);
Result<std::vector<MacAddressTable>> GetMacAddressResult(const DataReply& reply);
std::shared_ptr<DataReader> ArpTableReader();
std::shared_ptr<DataReader> ArpTableForSwitch6850Reader();
std::shared_ptr<DataReader> MacAddressReader();

// huawei-acl: the reads join the rules of every group found, in order.
Result<std::vector<AclRuleAdv4>> GetIpv4AclGroupResult(const DataReply& reply);
Result<std::vector<AclRuleAdv6>> GetIpv6AclGroupResult(const DataReply& reply);
std::shared_ptr<DataReader> Ipv4AclGroupReader();
std::shared_ptr<DataReader> Ipv6AclGroupReader();
Result<void> Ipv4AclEditResult(const Result<void>& done);  // adds and removals alike
Result<void> Ipv6AclEditResult(const Result<void>& done);

}  // namespace qos
