/*
 * Tells whether the burst addresses held by the switch differ from the wanted ones.
 * JudgeIpv4AndIpv6Rules validates both wanted lists through ClassifyIpText and stops at the first
 * bad entry; only then does it compare sorted copies of the lists with the sorted sources of the
 * rules. Sorting makes the order on either side irrelevant, while duplicates still count.
 */
#include "tasks/judge_ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "base/strf.h"

namespace qos {
namespace {

// Dotted decimal: exactly four fields of 1..3 digits, 0..255, no leading zero.
bool IsDottedDecimal(std::string_view s) {
  // Each pass takes the text up to the next dot. A trailing dot, as in "1.2.3.4.", leaves an empty
  // last field and is refused, as is an empty text.
  int fields = 0;
  size_t pos = 0;
  while (true) {
    size_t end = s.find('.', pos);
    std::string_view f =
        s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (f.empty() || f.size() > 3) return false;
    if (f.size() > 1 && f[0] == '0') return false;
    // The length check above caps v at 999, so it cannot overflow.
    int v = 0;
    for (char c : f) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++fields;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return fields == 4;
}

// Serves both rule types, which share the field acl_source_ip. Duplicates are kept, so a source
// held twice differs from one wanted once.
template <class Rule>
std::vector<std::string> SortedSources(const std::vector<Rule>& rules) {
  std::vector<std::string> out;
  out.reserve(rules.size());
  for (const auto& r : rules)
    if (!r.acl_source_ip.empty()) out.push_back(r.acl_source_ip);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> SortedCopy(const std::vector<std::string>& list) {
  std::vector<std::string> out = list;
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

IpTextKind ClassifyIpText(std::string_view text) {
  // inet_pton reads a C string: an embedded NUL would hide the rest of the text.
  if (text.find('\0') != std::string_view::npos) return IpTextKind::kInvalid;
  if (text.find(':') == std::string_view::npos)
    return IsDottedDecimal(text) ? IpTextKind::kIpv4 : IpTextKind::kInvalid;
  // inet_pton never takes a zone, but say so plainly; its dotted tail is
  // checked here as well so that a leading zero there is refused too.
  if (text.find('%') != std::string_view::npos) return IpTextKind::kInvalid;
  if (text.find('.') != std::string_view::npos &&
      !IsDottedDecimal(text.substr(text.rfind(':') + 1)))
    return IpTextKind::kInvalid;
  std::array<unsigned char, 16> b{};
  if (inet_pton(AF_INET6, std::string(text).c_str(), b.data()) != 1) return IpTextKind::kInvalid;
  const bool mapped =
      std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) { return c == 0; }) &&
      b[10] == 0xff && b[11] == 0xff;
  return mapped ? IpTextKind::kIpv4 : IpTextKind::kIpv6;
}

// Because a mapped address classifies as IPv4, it is accepted in the first list and refused in the
// second.
Result<void> SimpleValidate(const std::vector<std::string>& ipv4_list,
                            const std::vector<std::string>& ipv6_list) {
  for (const auto& ip : ipv4_list) {
    if (ip.empty()) continue;
    if (ClassifyIpText(ip) != IpTextKind::kIpv4) return Fail(MakeError("无效的IPv4地址: %s", ip));
  }
  for (const auto& ip : ipv6_list) {
    if (ip.empty()) continue;
    if (ClassifyIpText(ip) != IpTextKind::kIpv6) return Fail(MakeError("无效的IPv6地址: %s", ip));
  }
  return Ok();
}

std::vector<std::string> ExtractAndSortAclSourceIpv4(const std::vector<AclRuleAdv4>& rules) {
  return SortedSources(rules);
}

std::vector<std::string> ExtractAndSortAclSourceIpv6(const std::vector<AclRuleAdv6>& rules) {
  return SortedSources(rules);
}

Result<bool> JudgeIpv4AndIpv6Rules(const std::vector<std::string>& ipv4_list,
                                   const std::vector<std::string>& ipv6_list,
                                   const std::vector<AclRuleAdv4>& ipv4_rules,
                                   const std::vector<AclRuleAdv6>& ipv6_rules) {
  if (auto done = SimpleValidate(ipv4_list, ipv6_list); !done) return Fail(done.error());
  // std::string compares as unsigned bytes, so sorting and == are byte-wise.
  if (SortedCopy(ipv4_list) != ExtractAndSortAclSourceIpv4(ipv4_rules)) return true;
  return SortedCopy(ipv6_list) != ExtractAndSortAclSourceIpv6(ipv6_rules);
}

}  // namespace qos
