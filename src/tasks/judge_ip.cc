#include "tasks/judge_ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "base/strf.h"

namespace qos {
namespace {

// Dotted decimal: exactly four fields of 1..3 digits, 0..255, no leading zero.
bool IsDottedDecimal(std::string_view s) {
  int fields = 0;
  size_t pos = 0;
  while (true) {
    size_t end = s.find('.', pos);
    std::string_view f =
        s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (f.empty() || f.size() > 3) return false;
    if (f.size() > 1 && f[0] == '0') return false;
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

template <class Rule>
std::vector<std::string> SortedSources(const std::vector<Rule>& rules) {
  std::vector<std::string> out;
  out.reserve(rules.size());
  for (const auto& r : rules)
    if (!r.AclSourceIp.empty()) out.push_back(r.AclSourceIp);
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

Result<void> simpleValidate(const std::vector<std::string>& ipv4List,
                            const std::vector<std::string>& ipv6List) {
  for (const auto& ip : ipv4List) {
    if (ip.empty()) continue;
    if (ClassifyIpText(ip) != IpTextKind::kIpv4) return Fail(Errorf("无效的IPv4地址: %s", ip));
  }
  for (const auto& ip : ipv6List) {
    if (ip.empty()) continue;
    if (ClassifyIpText(ip) != IpTextKind::kIpv6) return Fail(Errorf("无效的IPv6地址: %s", ip));
  }
  return Ok();
}

std::vector<std::string> extractAndSortAclSourceIpv4(const std::vector<AclRuleAdv4>& rules) {
  return SortedSources(rules);
}

std::vector<std::string> extractAndSortAclSourceIpv6(const std::vector<AclRuleAdv6>& rules) {
  return SortedSources(rules);
}

Result<bool> JudgeIpv4AndIpv6Rules(const std::vector<std::string>& ipv4List,
                                   const std::vector<std::string>& ipv6List,
                                   const std::vector<AclRuleAdv4>& ipv4Rules,
                                   const std::vector<AclRuleAdv6>& ipv6Rules) {
  if (auto done = simpleValidate(ipv4List, ipv6List); !done) return Fail(done.error());
  // std::string compares as unsigned bytes, so sorting and == are byte-wise.
  if (SortedCopy(ipv4List) != extractAndSortAclSourceIpv4(ipv4Rules)) return true;
  return SortedCopy(ipv6List) != extractAndSortAclSourceIpv6(ipv6Rules);
}

}  // namespace qos
