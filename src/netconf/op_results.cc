/*
 * Turns the switch's replies into the records, outcomes and error texts of the device operations.
 * For a read, a reader function supplies the DataReader that parses entries while the reply
 * arrives, and the matching result function later takes those entries from the DataReply or maps
 * the failure. Both must name the same record type and path. Edits and locks go through
 * EditReplyResult and LockReplyResult, which look at the reply's ok and rpc-error children. Where
 * a failed call is logged here, an abandoned one is left out of the log.
 */
#include "netconf/op_results.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "base/strf.h"
#include "log/logger.h"
#include "netconf/reply_reader.h"
#include "netconf/session.h"
#include "netconf/transport.h"
#include "netconf/xml_scanner.h"

namespace qos {
namespace {

// An ACL group and its rules, as the ACL reads find them.
template <class Rule>
struct AclGroup {
  std::string acl_num_or_name;
  std::vector<Rule> rules;
};

struct AclGroup4 : AclGroup<AclRuleAdv4> {
  static constexpr auto fields() {
    // Ties each XML name to the member that receives it. The ">" steps into a nested element, so
    // every aclRuleAdv4 within aclRuleAdv4s becomes one rule.
    return std::tuple{Field("AclNumOrName", "aclNumOrName", &AclGroup4::acl_num_or_name),
                      Field("AclRuleAdv4s", "aclRuleAdv4s>aclRuleAdv4", &AclGroup4::rules)};
  }
};

struct AclGroup6 : AclGroup<AclRuleAdv6> {
  static constexpr auto fields() {
    return std::tuple{Field("AclNumOrName", "aclNumOrName", &AclGroup6::acl_num_or_name),
                      Field("AclRuleAdv6s", "aclRuleAdv6s>aclRuleAdv6", &AclGroup6::rules)};
  }
};

// Where each read finds its entries below the module's top element.
constexpr std::string_view kInterfaceDsPath[] = {"qosIfQoss", "qosIfTrustUps", "qosIfTrustUp"};
constexpr std::string_view kQosIfLrPath[] = {"qosIfQoss", "qosIfLrs", "qosIfLr"};
constexpr std::string_view kGlobalPolicyPath[] = {"qosGlobalCfgs", "qosGlobalPolicyApplys",
                                                  "qosGlobalPolicyApply"};
constexpr std::string_view kArpPath[] = {"arpTables", "arpTable"};
constexpr std::string_view kMacPath[] = {"vlanFdbDynamics", "vlanFdbDynamic"};
constexpr std::string_view kAcl4Path[] = {"aclGroups", "aclGroup"};
constexpr std::string_view kAcl6Path[] = {"aclGroup6s", "aclGroup6"};

// Rules follows from the group type, so naming AclGroup4 or AclGroup6 also fixes the type of the
// returned list.
template <class Group, class Rules = decltype(Group::rules)>
Result<Rules> AclGroupResult(const DataReply& reply, std::span<const std::string_view> path) {
  const auto& content = reply.content();
  if (!content) return Fail(MakeError("failed to get ACL group: %w", content.error()));
  // A switch without ACL groups may answer with blank data, which is an empty list and not a
  // decode failure. The IsNoElement case below treats content without an element the same way.
  if (IsBlank(*content)) return Rules{};
  auto groups = reply.Entries<Group>(path);
  if (!groups) {
    if (IsNoElement(groups.error())) return Rules{};
    return Fail(MakeError("failed to decode ACL config: %w", groups.error()));
  }
  Rules rules;
  // Joins the rules of all groups in reply order and drops the group names: groups with 2 and 3
  // rules give one list of 5.
  for (auto& g : *groups) std::move(g.rules.begin(), g.rules.end(), std::back_inserter(rules));
  return rules;
}

// Serves both ARP record types, which share the path, the log text and the error texts and differ
// only in the fields decoded.
template <class Entry>
Result<std::vector<Entry>> ArpResult(const DataReply& reply) {
  const auto& content = reply.content();
  if (!content) {
    if (!IsCallAbandoned(content.error())) Std().Errorf("GetArpTable err: %v", content.error());
    return Fail(MakeError("failed to execute NETCONF request: %w", content.error()));
  }
  if (IsBlank(*content)) return std::vector<Entry>{};
  auto got = reply.Entries<Entry>(kArpPath);
  if (!got) {
    Std().Errorf("GetArpTable err: %v", got.error());
    // The raw content goes into the returned error but not into the log line above.
    return Fail(MakeError("xml decode: %w, raw: %s", got.error(), *content));
  }
  return got;
}

// The span does not own the path. The callers pass namespace-scope constants, which outlive any
// reader; a local array would not do.
template <Record T>
std::shared_ptr<DataReader> ReaderOf(std::span<const std::string_view> path) {
  return std::make_shared<EntriesReader<T>>(path);
}

// Reads one rpc-error; the first child of each name counts. *error_severity
// is false for a warning (or any severity but error).
Result<RpcErrorDetail> ReadRpcErrorDetail(std::string_view raw, bool* error_severity) {
  RpcErrorDetail d;
  std::string severity;
  XmlScanner s(raw);
  // Text ahead of the first tag, such as a line break, is passed over; anything else but a start
  // tag is an error.
  auto kind = s.Next();
  while (kind == XmlScanner::kText) kind = s.Next();
  if (kind != XmlScanner::kStart) return Fail(Error("rpc-error without an element"));
  // Slots 0 to 3 follow the order of kNames and fields below, and slot 4 is error-info. A new name
  // must be added at the same position in both arrays, and the loop bound and the last slot must
  // move with it.
  bool seen[5] = {};
  auto read = ForEachChild(s, [&](std::string_view name) -> Result<void> {
    static constexpr std::string_view kNames[] = {"error-type", "error-tag", "error-severity",
                                                  "error-message"};
    std::string* fields[] = {&d.type, &d.tag, &severity, &d.message};
    const std::string_view local = LocalName(name);
    for (size_t i = 0; i < 4; ++i) {
      // A repeated name fails this test for each slot and falls through to SkipElement, so the
      // first value stays. Every way through the callback reads or skips the child, which leaves
      // the scanner at the next one.
      if (seen[i] || local != kNames[i]) continue;
      seen[i] = true;
      return ReadOwnText(s, *fields[i]);
    }
    if (local != "error-info" || seen[4]) return SkipElement(s);
    seen[4] = true;
    return ForEachChild(s, [&](std::string_view info) -> Result<void> {
      // The first session-id with text wins; an empty one leaves the place open for a later one.
      if (LocalName(info) != "session-id" || !d.session_id.empty()) return SkipElement(s);
      return ReadOwnText(s, d.session_id);
    });
  });
  if (!read) return Fail(read.error());
  // Works from the first to the last nonblank character: for " lock-denied\n" these are 1 and 11,
  // so 11 characters are kept. Text of blanks alone becomes empty, handled apart because there is
  // no first position to cut from.
  auto trim = [](std::string& t) {
    constexpr std::string_view kBlank = " \t\r\n";
    const size_t b = t.find_first_not_of(kBlank);
    t = b == std::string::npos ? std::string() : t.substr(b, t.find_last_not_of(kBlank) - b + 1);
  };
  // Must come before the severity test below, or an "error" with line breaks around it would pass
  // for a warning. A missing severity counts as an error.
  for (std::string* f : {&d.type, &d.tag, &severity, &d.message, &d.session_id}) trim(*f);
  *error_severity = severity.empty() || severity == "error";
  return d;
}

}  // namespace

Result<std::vector<RpcErrorDetail>> ReadRpcErrorDetails(const RpcReply& reply) {
  std::vector<RpcErrorDetail> out;
  for (const XmlChild& c : reply.children) {
    if (LocalName(c.name) != "rpc-error") continue;
    bool is_error = false;
    // The offsets span the whole rpc-error element with its own tags, which ReadRpcErrorDetail
    // expects as its first element.
    auto d = ReadRpcErrorDetail(std::string_view(reply.text).substr(c.begin, c.end - c.begin),
                                &is_error);
    // Warnings are parsed before they are dropped, so a malformed warning also fails the whole
    // reply.
    if (!d) return Fail(MakeError("malformed rpc-error from the switch: %w", d.error()));
    if (is_error) out.push_back(std::move(*d));
  }
  return out;
}

// Three results are possible: a lock outcome for success, a lock outcome carrying a refusal, or a
// failure for anything else. Callers must look at the outcome's kind, since a Result that holds a
// value does not yet mean that the lock was taken.
Result<LockOutcome> LockReplyResult(const RpcReply& reply) {
  auto errors = ReadRpcErrorDetails(reply);
  if (!errors) return Fail(errors.error());
  // No entry of error severity is not enough for success; the reply must still hold the expected
  // ok.
  if (errors->empty()) {
    if (auto ok = EditReplyResult(reply); !ok) return Fail(ok.error());
    return LockOutcome{};
  }
  // The text the session gives every rpc-error, so a refusal reads as always.
  const RpcErrorDetail& first = errors->front();
  auto shown = RpcErrors(reply);
  // Should RpcErrors report no error, a text is built from the first detail, so that the refusal
  // has a message either way.
  Error refusal = shown
                      ? MakeError("netconf error: %s %s: %s", first.type, first.tag, first.message)
                      : shown.error();
  // The holder is whatever session-id the switch gave, and is empty when it gave none.
  if (first.tag == "lock-denied")
    return LockOutcome{
        .kind = LockOutcome::kHeld, .holder = first.session_id, .refusal = std::move(refusal)};
  if (first.tag == "resource-denied")
    return LockOutcome{.kind = LockOutcome::kDirty, .refusal = std::move(refusal)};
  // Any other tag is a failure of the call, not an answer about the lock.
  return Fail(std::move(refusal));
}

Result<void> EditReplyResult(const RpcReply& reply) {
  auto ok = OkContent(reply);
  if (!ok) return Fail(ok.error());
  // OkContent has three answers: an error, true for an ok, and false for a reply with neither. The
  // rest of the function only words the last case.
  if (*ok) return Ok();
  // Warnings are passed over to find the element that came in place of the ok, so that the error
  // can name it.
  auto other = std::find_if(reply.children.begin(), reply.children.end(),
                            [](const XmlChild& c) { return LocalName(c.name) != "rpc-error"; });
  if (other == reply.children.end())
    return Fail(Error("rpc-reply holds only rpc-error warnings where ok was expected"));
  return Fail(MakeError("rpc-reply holds <%s> where ok was expected", other->name));
}

// Keeps a view of the caller's string and not a copy, so that string must outlive this object. The
// same holds for the constructor below.
DataReply::DataReply(const Result<std::string>& content)
    : content_(content ? Result<std::string_view>(*content) : Fail(content.error())) {}

DataReply::DataReply(const std::string& content) : content_(std::string_view(content)) {}

// content_ is a view into this object's own text_, so text_ must be declared before content_ in
// the class: members are initialized in declaration order, whatever the order written here. With
// begin 6 and end 10 the content is the 4 bytes from offset 6.
DataReply::DataReply(std::string text, size_t begin, size_t end, std::shared_ptr<DataReader> reader)
    : text_(std::move(text)),
      content_(std::string_view(text_).substr(begin, end - begin)),
      reader_(std::move(reader)) {}

Result<std::vector<InterfaceDs>> GetInterfaceDsLevelResult(const DataReply& reply) {
  const auto& content = reply.content();
  if (!content) {
    if (!IsCallAbandoned(content.error()))
      Std().Errorf("Failed to get GetInterfaces: %s", content.error());
    return Fail(content.error());
  }
  if (IsBlank(*content)) return std::vector<InterfaceDs>{};
  auto got = reply.Entries<InterfaceDs>(kInterfaceDsPath);
  // A decode failure is returned with the raw content and without a log line, while the failed
  // call above is logged and returned unchanged.
  if (!got) return Fail(MakeError("xml decode: %w, raw:  %s", got.error(), *content));
  return got;
}

Result<std::vector<QosIfLr>> GetInterfacesQosLrResult(const DataReply& reply) {
  const auto& content = reply.content();
  if (!content) {
    if (!IsCallAbandoned(content.error()))
      Std().Errorf("Failed to get GetInterfaces: %s", content.error());
    return Fail(content.error());
  }
  if (IsBlank(*content)) return std::vector<QosIfLr>{};
  auto got = reply.Entries<QosIfLr>(kQosIfLrPath);
  // Here a decode failure is logged and passed on as it is, without the raw content.
  if (!got) {
    Std().Errorf("Failed to get GetInterfaces: %s", got.error());
    return Fail(got.error());
  }
  return got;
}

Result<std::vector<QosGlobalPolicyApply>> GetGlobalTrafficPolicyResult(const DataReply& reply) {
  const auto& content = reply.content();
  if (!content) return Fail(MakeError("failed to get ACL group: %w", content.error()));
  if (IsBlank(*content)) return std::vector<QosGlobalPolicyApply>{};
  auto got = reply.Entries<QosGlobalPolicyApply>(kGlobalPolicyPath);
  if (!got) {
    // Content without the expected element means that no policy is applied, just as blank content
    // does; other decode failures are reported.
    if (IsNoElement(got.error())) return std::vector<QosGlobalPolicyApply>{};
    return Fail(MakeError("failed to decode ACL config: %w", got.error()));
  }
  return got;
}

// Success passes through. A failure is tested for abandonment on the original error, then wrapped
// with %w, which keeps the cause in the returned error.
Result<void> SetInterfacesDsLevelResult(const Result<void>& done) {
  if (done) return Ok();
  if (!IsCallAbandoned(done.error())) Std().Errorf("EditConfig err: %v", done.error());
  return Fail(MakeError("EditConfig err: %w", done.error()));
}

Result<void> SetInterfacesQosLrResult(const Result<void>& done) {
  if (done) return Ok();
  if (!IsCallAbandoned(done.error())) Std().Errorf("EditConfig err: %v", done.error());
  return Fail(MakeError("EditConfig err: %w", done.error()));
}

Result<void> SetGlobalTrafficPolicyResult(const Result<void>& done) {
  if (done) return Ok();
  if (!IsCallAbandoned(done.error())) Std().Errorf("SetGlobalTrafficPolicy err: %v", done.error());
  return Fail(MakeError("SetGlobalTrafficPolicy err: %w", done.error()));
}

Result<void> RemoveGlobalTrafficPolicyResult(const Result<void>& done) {
  if (done) return Ok();
  if (!IsCallAbandoned(done.error()))
    Std().Errorf("RemoveGlobalTrafficPolicy err: %v", done.error());
  return Fail(MakeError("RemoveGlobalTrafficPolicy err: %w", done.error()));
}

Result<std::vector<ArpTable>> GetArpTableResult(const DataReply& reply) {
  return ArpResult<ArpTable>(reply);
}

Result<std::vector<ArpTable6850>> GetArpTableForSwitch6850Result(const DataReply& reply) {
  return ArpResult<ArpTable6850>(reply);
}

// Unlike the other reads, an empty reply is not an empty table here: it goes
// to the reader and fails there.
Result<std::vector<MacAddressTable>> GetMacAddressResult(const DataReply& reply) {
  const auto& content = reply.content();
  if (!content) {
    if (!IsCallAbandoned(content.error()))
      Std().Errorf("GetMacAddressTable err: %v", content.error());
    return Fail(MakeError("failed to execute NETCONF request: %w", content.error()));
  }
  // There is no blank test before this step, so a lookup that finds nothing can end as an error
  // that callers have to handle.
  auto got = reply.Entries<MacAddressTable>(kMacPath);
  if (!got) {
    Std().Errorf("GetMacAddressTable err: %v", got.error());
    return Fail(MakeError("xml decode: %w, raw: %s", got.error(), *content));
  }
  return got;
}

Result<std::vector<AclRuleAdv4>> GetIpv4AclGroupResult(const DataReply& reply) {
  return AclGroupResult<AclGroup4>(reply, kAcl4Path);
}

Result<std::vector<AclRuleAdv6>> GetIpv6AclGroupResult(const DataReply& reply) {
  return AclGroupResult<AclGroup6>(reply, kAcl6Path);
}

// Each reader below must keep the record type and path of the Entries call in its result function;
// change the two together.
std::shared_ptr<DataReader> InterfaceDsLevelReader() {
  return ReaderOf<InterfaceDs>(kInterfaceDsPath);
}
std::shared_ptr<DataReader> InterfacesQosLrReader() { return ReaderOf<QosIfLr>(kQosIfLrPath); }
std::shared_ptr<DataReader> GlobalTrafficPolicyReader() {
  return ReaderOf<QosGlobalPolicyApply>(kGlobalPolicyPath);
}
std::shared_ptr<DataReader> ArpTableReader() { return ReaderOf<ArpTable>(kArpPath); }
std::shared_ptr<DataReader> ArpTableForSwitch6850Reader() {
  return ReaderOf<ArpTable6850>(kArpPath);
}
std::shared_ptr<DataReader> MacAddressReader() { return ReaderOf<MacAddressTable>(kMacPath); }
std::shared_ptr<DataReader> Ipv4AclGroupReader() { return ReaderOf<AclGroup4>(kAcl4Path); }
std::shared_ptr<DataReader> Ipv6AclGroupReader() { return ReaderOf<AclGroup6>(kAcl6Path); }

// Unlike the other edit results, the two ACL ones write no log line, so the returned error is the
// only report made here.
Result<void> Ipv4AclEditResult(const Result<void>& done) {
  if (done) return Ok();
  return Fail(MakeError("设置 IPv4 ACL 失败: %w", done.error()));
}

Result<void> Ipv6AclEditResult(const Result<void>& done) {
  if (done) return Ok();
  return Fail(MakeError("设置 IPv6 ACL 失败: %w", done.error()));
}

}  // namespace qos
