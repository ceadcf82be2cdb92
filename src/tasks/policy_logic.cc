#include "tasks/policy_logic.h"

#include <cmath>
#include <limits>
#include <map>
#include <string_view>

#include "base/strf.h"

namespace qos {
namespace {

// The white space a name may consist of: ASCII blanks and the Unicode
// White_Space characters, as UTF-8.
bool IsBlankName(std::string_view s) {
  static constexpr std::string_view kWide[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
                                               "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                               "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                               "\u2029", "\u202f", "\u205f", "\u3000"};
  while (!s.empty()) {
    char c = s[0];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      s.remove_prefix(1);
      continue;
    }
    bool wide = false;
    for (std::string_view w : kWide) {
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        wide = true;
        break;
      }
    }
    if (!wide) return false;
  }
  return true;
}

}  // namespace

Result<std::string> ParsePortFromPolicyName(const std::string& policyName) {
  if (IsBlankName(policyName)) return Fail(Error("policy name is empty"));
  const size_t last = policyName.rfind('_');
  if (last == std::string::npos)
    return Fail(Errorf("invalid policy name format: %s, expected like PBR_100GE2/0/1", policyName));
  std::string port = policyName.substr(last + 1);
  if (IsBlankName(port)) return Fail(Errorf("port name is empty in policy: %s", policyName));
  return port;
}

std::string Ipv4PolicyName(const std::string& port) { return strf("%s_%s", "PBR", port); }
std::string Ipv6PolicyName(const std::string& port) { return strf("%s_%s", "V6_PBR", port); }

Result<GlobalPolicyDecision> handleNeedToSetGlobalPolicy(
    const std::vector<BurstWithUplinkPort>& apisForPolicies,
    const std::vector<QosGlobalPolicyApply>& currentPolicies, Logger& log) {
  if (apisForPolicies.empty()) return Fail(Error("apisForPolicies is empty"));

  std::map<std::string, std::vector<QosGlobalPolicyApply>> byPort;
  for (const auto& p : currentPolicies) {
    if (p.Direction != "inbound" || p.PolicyName.find("PBR") == std::string::npos) continue;
    auto port = ParsePortFromPolicyName(p.PolicyName);
    if (!port) {
      log.Infof("解析策略名称失败 [%s]: %v", p.PolicyName, port.error());
      continue;
    }
    byPort[*port].push_back(p);
  }

  GlobalPolicyDecision d;
  for (const auto& api : apisForPolicies) {
    const std::string v4 = Ipv4PolicyName(api.UplinkPort);
    const std::string v6 = Ipv6PolicyName(api.UplinkPort);
    auto it = byPort.find(api.UplinkPort);
    if (api.Status == "1") {
      if (it != byPort.end())
        d.undoPolicies.insert(d.undoPolicies.end(), it->second.begin(), it->second.end());
    } else if (api.Status == "2") {
      auto applied = [&](const std::string& name) {
        if (it == byPort.end()) return false;
        for (const auto& p : it->second)
          if (p.PolicyName == name) return true;
        return false;
      };
      if (!applied(v4)) d.addPolicies.push_back({v4, "inbound"});
      if (!applied(v6)) d.addPolicies.push_back({v6, "inbound"});
    } else {
      log.Warnf("端口 %s: 未知状态 %s", api.UplinkPort, api.Status);
    }
  }
  return d;
}

int64_t WantedCirKbps(double bandwidth) {
  const double cir = bandwidth * 1000000.0;
  if (std::isnan(cir)) return 0;
  // 2^63 is exactly representable; anything at or beyond it would overflow.
  constexpr double kLimit = 9223372036854775808.0;
  if (cir >= kLimit) return std::numeric_limits<int64_t>::max();
  if (cir <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(cir);
}

bool HasUsableBandwidth(const BurstWithUplinkPort& port) {
  return WantedCirKbps(port.Bandwidth) > 0;
}

Result<void> CheckBandwidths(const std::vector<BurstWithUplinkPort>& ports) {
  std::string text;
  for (const auto& p : ports) {
    if (HasUsableBandwidth(p)) continue;
    if (!text.empty()) text += "; ";
    text += strf("bandwidth %v of port %s is not a usable rate limit; not written", p.Bandwidth,
                 p.UplinkPort);
  }
  if (text.empty()) return Ok();
  return Fail(Error(std::move(text)));
}

std::vector<IfNameLimitConfig> QosLrToSet(const std::vector<BurstWithUplinkPort>& ports,
                                          const std::vector<QosIfLr>& current) {
  std::map<std::string, int64_t> qosLrMap;
  for (const auto& lr : current) qosLrMap[lr.IfName] = lr.Cir;
  std::vector<IfNameLimitConfig> out;
  for (const auto& p : ports) {
    const int64_t want = WantedCirKbps(p.Bandwidth);
    auto it = qosLrMap.find(p.UplinkPort);
    if (it == qosLrMap.end() || it->second != want) out.push_back({p.UplinkPort, want});
  }
  return out;
}

}  // namespace qos
