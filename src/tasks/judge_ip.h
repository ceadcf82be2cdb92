// Burst-address checks of the ACL task: syntax validation of the server's
// lists and the comparison with the source addresses that ACL 3000 holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netconf/records.h"

namespace qos {

// How an address text reads. Only the standard textual forms count: dotted
// decimal with four fields 0..255 and no leading zeros, or RFC 4291 IPv6 text
// (an embedded dotted tail follows the IPv4 rule); a zone suffix is refused.
enum class IpTextKind { kInvalid, kIpv4, kIpv6 };
// kIpv4 for a plain IPv4 address and for an IPv4-mapped IPv6 address
// (::ffff:0:0/96, in any IPv6 spelling); kIpv6 for every other IPv6 address.
IpTextKind ClassifyIpText(std::string_view text);

// Checks the IPv4 list (each entry must read as kIpv4), then the IPv6 list
// (each must read as kIpv6); empty strings are skipped. The first failure is
// returned: "无效的IPv4地址: %s" / "无效的IPv6地址: %s".
Result<void> SimpleValidate(const std::vector<std::string>& ipv4_list,
                            const std::vector<std::string>& ipv6_list);

// The non-empty source addresses of the rules, sorted byte-wise.
std::vector<std::string> ExtractAndSortAclSourceIpv4(const std::vector<AclRuleAdv4>& rules);
std::vector<std::string> ExtractAndSortAclSourceIpv6(const std::vector<AclRuleAdv6>& rules);

// Validates the wanted lists, then compares each family as a multiset of exact
// strings (no normalisation; an empty wanted string counts like any other).
// true: at least one family differs and the switch must be rewritten. A
// validation error comes back unchanged. The lists themselves are not touched.
Result<bool> JudgeIpv4AndIpv6Rules(const std::vector<std::string>& ipv4_list,
                                   const std::vector<std::string>& ipv6_list,
                                   const std::vector<AclRuleAdv4>& ipv4_rules,
                                   const std::vector<AclRuleAdv6>& ipv6_rules);

}  // namespace qos
