// Burst-address validation and comparison. Lines of the input are addresses.
// An address we accept must be one the system's parser accepts; dotted
// decimal must agree with it exactly; and wanted lists compared with rules
// that hold the same addresses in another order never ask for a rewrite,
// while one address more always does.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tasks/judge_ip.h"

namespace {

void Check(bool ok, const char* what, const std::string& text) {
  if (!ok) {
    fprintf(stderr, "ip_validate_fuzz: %s: \"%s\"\n", what, text.c_str());
    abort();
  }
}

bool SystemParses(int family, const std::string& text) {
  unsigned char buf[16];
  return text.find('\0') == std::string::npos && inet_pton(family, text.c_str(), buf) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> v4, v6;
  size_t pos = 0;
  while (pos <= in.size()) {
    size_t nl = in.find('\n', pos);
    if (nl == std::string_view::npos) nl = in.size();
    const std::string text(in.substr(pos, nl - pos));
    pos = nl + 1;
    const qos::IpTextKind kind = qos::ClassifyIpText(text);
    if (kind != qos::IpTextKind::kInvalid)
      Check(SystemParses(AF_INET, text) || SystemParses(AF_INET6, text),
            "accepted what inet_pton refuses", text);
    if (text.find(':') == std::string::npos)
      Check((kind == qos::IpTextKind::kIpv4) == SystemParses(AF_INET, text),
            "dotted decimal misjudged", text);
    if (kind == qos::IpTextKind::kIpv4 && !text.empty()) v4.push_back(text);
    if (kind == qos::IpTextKind::kIpv6 && !text.empty()) v6.push_back(text);
  }

  std::vector<qos::AclRuleAdv4> rules4;
  std::vector<qos::AclRuleAdv6> rules6;
  for (auto it = v4.rbegin(); it != v4.rend(); ++it) rules4.push_back({.acl_source_ip = *it});
  for (auto it = v6.rbegin(); it != v6.rend(); ++it) rules6.push_back({.acl_source_ip = *it});
  auto same = qos::JudgeIpv4AndIpv6Rules(v4, v6, rules4, rules6);
  Check(same.has_value() && !*same, "the same addresses asked for a rewrite", std::string(in));
  if (!v4.empty()) {
    auto more = v4;
    more.push_back(v4.front());
    auto differs = qos::JudgeIpv4AndIpv6Rules(more, v6, rules4, rules6);
    Check(differs.has_value() && *differs, "an extra address went unnoticed", std::string(in));
  }
  return 0;
}
