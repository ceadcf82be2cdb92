/*
 * Payloads are written front to back into a single string. XmlText keeps a stack of the open
 * element names and Done closes whatever is left, so each payload function only opens its way down
 * and closes the elements it repeats. Values enter through Leaf, which passes them to XmlEscape,
 * while names and attributes go in raw. The IPv4 and IPv6 ACL payloads share the same builders,
 * steered by an AclFamily table. No state outlives a call.
 */
#include "netconf/payload.h"

#include <initializer_list>

#include "netconf/namespaces.h"

namespace qos {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence of an XML character at s, or 0.
size_t ValidXmlSequence(std::string_view s) {
  // s must hold at least one byte. The cast matters where char is signed: bytes from 0x80 up would
  // turn negative and miss every range below.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t len;
  uint32_t cp;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so the range starts at 0xC2. ASCII
  // itself ends in the 0 branch, so the caller must deal with it first.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to s[len - 1]; a sequence cut off by the end of the
  // text counts as invalid.
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: for E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // The two-byte form needs no test, as its lead byte already rules overlong forms out. E0 80 80
  // decodes to 0 and is caught here.
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
  // The lead byte F4 still allows values past the end of Unicode: F4 90 80 80 gives 0x110000.
  // U+FFFE and U+FFFF are sound UTF-8 but not XML characters.
  if (overlong || surrogate || cp > 0x10FFFF || cp == 0xFFFE || cp == 0xFFFF) return 0;
  return len;
}

// Builds element text; names and attribute text are ours, values are escaped.
class XmlText {
 public:
  // attrs follows the name directly, so it must bring its own leading space. It is copied at once
  // and may be a temporary; name is kept as a view until its Close and must live that long, as
  // literals and the AclFamily constants do.
  XmlText& Open(std::string_view name, std::string_view attrs = {}) {
    out_ += '<';
    out_ += name;
    out_ += attrs;
    out_ += '>';
    open_.push_back(name);
    return *this;
  }
  // Needs an open element, since back() and pop_back() on an empty stack are undefined.
  XmlText& Close() {
    out_ += "</";
    out_ += open_.back();
    out_ += '>';
    open_.pop_back();
    return *this;
  }
  XmlText& Leaf(std::string_view name, std::string_view value) {
    Open(name);
    out_ += XmlEscape(value);
    return Close();
  }
  // These elements never enter the stack, so they need no Close. In a subtree filter an empty
  // element asks for that node.
  XmlText& Empty(std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) {
      out_ += '<';
      out_ += n;
      out_ += "/>";
    }
    return *this;
  }
  // Moves the text out, so this has to be the last call on the builder.
  std::string Done() {
    while (!open_.empty()) Close();
    return std::move(out_);
  }

 private:
  std::string out_;
  std::vector<std::string_view> open_;
};

std::string Ns(const char* ns) { return std::string(" xmlns=\"") + ns + "\""; }

// The prefix is declared on the very element that uses it, so the marked element depends on no
// declaration further up.
std::string RemoveAttrs() {
  return std::string(" xmlns:nc=\"") + kNsBase + "\" nc:operation=\"remove\"";
}

// The fixed leaves of an IPv4 rule around its name, ID and source address.
void Ipv4Rule(XmlText& x, std::string_view name, int64_t id, std::string_view source) {
  x.Leaf("aclRuleName", name).Leaf("aclRuleID", std::to_string(id));
  x.Leaf("aclAction", "permit").Leaf("aclLogFlag", "false").Leaf("aclProtocol", "0");
  x.Leaf("aclSourceIp", source).Leaf("aclSrcWild", "0.0.0.0");
  x.Leaf("aclDestIp", "0.0.0.0").Leaf("aclDestWild", "255.255.255.255");
  x.Leaf("vrfName", "_public_").Leaf("aclTtlExpired", "false").Leaf("aclProtocolZero", "false");
}

// Unlike Ipv4Rule this sends no destination address, aclTtlExpired or aclProtocolZero, but adds
// the mask modes and aclHoPort. The signature must stay that of AclFamily::write_rule.
void Ipv6Rule(XmlText& x, std::string_view name, int64_t id, std::string_view source) {
  x.Leaf("aclRuleName", name).Leaf("aclRuleID", std::to_string(id));
  x.Leaf("aclAction", "permit").Leaf("aclLogFlag", "false").Leaf("aclProtocol", "0");
  x.Leaf("aclSourceIp", source).Leaf("aclSrcWild", "128").Leaf("vrfName", "_public_");
  x.Leaf("aclSrcMaskMode", "PositiveLength").Leaf("aclDestMaskMode", "PositiveLength");
  x.Leaf("aclHoPort", "false");
}

std::string RuleName(size_t n) { return "rule_" + std::to_string(n); }

// What the IPv4 and IPv6 ACL payloads differ in: the element names of the
// group and rule lists, and the fixed leaves of a rule.
struct AclFamily {
  std::string_view groups, group, rules, rule;
  void (*write_rule)(XmlText& x, std::string_view name, int64_t id, std::string_view source);
};
// Initialised by position: the four names have the same type, so swapping two would compile and
// send the wrong nesting.
constexpr AclFamily kIpv4Acl{"aclGroups", "aclGroup", "aclRuleAdv4s", "aclRuleAdv4", Ipv4Rule};
constexpr AclFamily kIpv6Acl{"aclGroup6s", "aclGroup6", "aclRuleAdv6s", "aclRuleAdv6", Ipv6Rule};

// <acl><groups><group><aclNumOrName/><rules>, left open for the rules.
void OpenAclRules(XmlText& x, const AclFamily& f, std::string_view acl_num_or_name) {
  // Leaves four elements open (acl, group list, group, rule list), which the caller's Done closes.
  x.Open("acl", Ns(kNsAcl)).Open(f.groups).Open(f.group).Leaf("aclNumOrName", acl_num_or_name);
  x.Open(f.rules);
}

// One rule per source, named and numbered from 1 in order.
std::string AclAddEdit(const AclFamily& f, std::string_view acl_num_or_name,
                       const std::vector<std::string>& sources) {
  XmlText x;
  OpenAclRules(x, f, acl_num_or_name);
  // Two sources go out as rule_1 with ID 1 and rule_2 with ID 2, whatever rules the ACL already
  // holds. No sources still gives the group with an empty rule list.
  for (size_t i = 0; i < sources.size(); ++i) {
    x.Open(f.rule);
    f.write_rule(x, RuleName(i + 1), static_cast<int64_t>(i + 1), sources[i]);
    x.Close();
  }
  return x.Done();
}

// Works for both rule records because it touches only three members that they name alike. The
// remove operation sits on each rule, not on the group around it.
template <class Rule>
std::string AclRemoveEdit(const AclFamily& f, std::string_view acl_num_or_name,
                          const std::vector<Rule>& rules) {
  const std::string attrs = RemoveAttrs();
  XmlText x;
  OpenAclRules(x, f, acl_num_or_name);
  for (const auto& r : rules) {
    x.Open(f.rule, attrs);
    f.write_rule(x, r.acl_rule_name, r.acl_rule_id, r.acl_source_ip);
    x.Close();
  }
  return x.Done();
}

}  // namespace

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t len = ValidXmlSequence(text.substr(i));
      if (len == 0) {
        // Only one byte is skipped, so reading picks up again at the next good character: E2 82
        // followed by "A" gives two replacements and then "A".
        out += kReplacement;
        ++i;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    // Input is taken as plain text, never as ready-made XML: "&amp;" comes out as "&amp;amp;".
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      // Apart from CR, these are the only characters below 0x20 that XML 1.0 allows, so they must
      // be caught before the default branch replaces them.
      case '\t':
      case '\n':
        out.push_back(static_cast<char>(c));
        break;
      default:
        if (c < 0x20) {
          out += kReplacement;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  return out;
}

// The last element is empty and names no leaves, so the filter selects whole entries.
std::string QosIfTrustUpFilter() {
  return XmlText()
      .Open("qos", Ns(kNsQos))
      .Open("qosIfQoss")
      .Open("qosIfTrustUps")
      .Empty({"qosIfTrustUp"})
      .Done();
}

std::string QosIfLrFilter() {
  return XmlText()
      .Open("qos", Ns(kNsQos))
      .Open("qosIfQoss")
      .Open("qosIfLrs")
      .Empty({"qosIfLr"})
      .Done();
}

std::string QosGlobalPolicyFilter() {
  return XmlText()
      .Open("qos", Ns(kNsQos))
      .Open("qosGlobalCfgs")
      .Open("qosGlobalPolicyApplys")
      .Empty({"qosGlobalPolicyApply"})
      .Done();
}

std::string QosIfTrustUpEdit(const std::vector<IfNameDsConfig>& idata) {
  XmlText x;
  x.Open("qos", Ns(kNsQos)).Open("qosIfQoss").Open("qosIfTrustUps");
  for (const auto& d : idata)
    x.Open("qosIfTrustUp").Leaf("ifName", d.if_name).Leaf("dsName", d.ds_name).Close();
  return x.Done();
}

std::string QosIfLrEdit(const std::vector<IfNameLimitConfig>& idata) {
  XmlText x;
  x.Open("qos", Ns(kNsQos)).Open("qosIfQoss").Open("qosIfLrs");
  for (const auto& d : idata)
    x.Open("qosIfLr").Leaf("ifName", d.if_name).Leaf("cir", std::to_string(d.cir_kbps)).Close();
  return x.Done();
}

// Adding and removing send the same leaves; only the attribute on each entry differs.
std::string QosGlobalPolicyEdit(const std::vector<QosGlobalPolicyApply>& policies, bool remove) {
  const std::string attrs = remove ? RemoveAttrs() : std::string();
  XmlText x;
  x.Open("qos", Ns(kNsQos)).Open("qosGlobalCfgs").Open("qosGlobalPolicyApplys");
  for (const auto& p : policies) {
    x.Open("qosGlobalPolicyApply", attrs)
        .Leaf("policyName", p.policy_name)
        .Leaf("direction", p.direction)
        .Close();
  }
  return x.Done();
}

// A given address acts as a content match that narrows the reply to its entry; an empty one leaves
// an empty ipAddr, which merely selects the leaf.
std::string ArpTableFilter(std::string_view ip_addr) {
  XmlText x;
  x.Open("arp", Ns(kNsArp)).Open("arpTables").Open("arpTable").Leaf("ipAddr", ip_addr);
  return x.Empty({"macAddr", "styleType", "ifName", "work-if-name", "slotId"}).Done();
}

std::string ArpTable6850Filter(std::string_view ip_addr) {
  XmlText x;
  x.Open("arp", Ns(kNsArp)).Open("arpTables").Open("arpTable").Leaf("ipAddr", ip_addr);
  return x.Empty({"vrfName", "macAddr", "styleType", "ifName"}).Done();
}

std::string MacTableFilter(std::string_view mac_address) {
  XmlText x;
  x.Open("mac", Ns(kNsMac))
      .Open("vlanFdbDynamics")
      .Open("vlanFdbDynamic")
      .Empty({"slotId", "vlanId"});
  return x.Leaf("macAddress", mac_address).Empty({"macType", "outIfName", "learnedPeriod"}).Done();
}

// Keep the leaves listed here in step with the field table of AclRuleAdv4: one that is not
// requested would read back as its default.
std::string Ipv4AclFilter() {
  XmlText x;
  OpenAclRules(x, kIpv4Acl, "3000");
  return x.Open(kIpv4Acl.rule)
      .Empty({"aclRuleName", "aclRuleID", "aclAction", "aclLogFlag", "aclProtocol", "aclSourceIp",
              "aclSrcWild", "aclDestIp", "aclDestWild", "vrfName", "aclTtlExpired",
              "aclProtocolZero"})
      .Done();
}

std::string Ipv6AclFilter() {
  XmlText x;
  OpenAclRules(x, kIpv6Acl, "3000");
  return x.Open(kIpv6Acl.rule)
      .Empty({"aclRuleName", "aclRuleID", "aclAction", "aclLogFlag", "aclProtocol", "aclSourceIp",
              "aclSrcWild", "vrfName", "aclSrcMaskMode", "aclDestMaskMode", "aclHoPort"})
      .Done();
}

// The strings are escaped but not parsed as addresses, so the caller must supply them in the form
// the device expects.
std::string Ipv4AclAddEdit(std::string_view acl_num_or_name,
                           const std::vector<std::string>& ipv4_list) {
  return AclAddEdit(kIpv4Acl, acl_num_or_name, ipv4_list);
}

std::string Ipv4AclRemoveEdit(std::string_view acl_num_or_name,
                              const std::vector<AclRuleAdv4>& rules) {
  return AclRemoveEdit(kIpv4Acl, acl_num_or_name, rules);
}

std::string Ipv6AclAddEdit(std::string_view acl_num_or_name,
                           const std::vector<std::string>& ipv6_list) {
  return AclAddEdit(kIpv6Acl, acl_num_or_name, ipv6_list);
}

std::string Ipv6AclRemoveEdit(std::string_view acl_num_or_name,
                              const std::vector<AclRuleAdv6>& rules) {
  return AclRemoveEdit(kIpv6Acl, acl_num_or_name, rules);
}

}  // namespace qos
