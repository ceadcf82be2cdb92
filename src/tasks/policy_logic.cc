/*
 * Compares what the server asks of each uplink port with what the switch holds, and returns the
 * difference as lists for a caller to carry out. Policies are matched to ports through their
 * names: the builders put the port after the last underscore, and the parser takes it back from
 * there. Rate limits are matched by interface name, once the bandwidth has gone through the same
 * conversion that the usability check uses. The functions keep no state between calls, and their
 * one side effect is the log lines of the policy decision.
 */
#include "tasks/policy_logic.h"

#include <algorithm>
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
  // Matched as whole two- or three-byte sequences, so a cut-off sequence counts as a visible
  // character and makes the name non-blank.
  static constexpr std::string_view kWide[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
                                               "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                               "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                               "\u2029", "\u202f", "\u205f", "\u3000"};
  // An empty name skips the loop and counts as blank, so both checks in ParsePortFromPolicyName
  // cover the empty case too.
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

Result<std::string> ParsePortFromPolicyName(const std::string& policy_name) {
  if (IsBlankName(policy_name)) return Fail(Error("policy name is empty"));
  // Searching from the end makes both names of a port parse alike: "PBR_100GE2/0/1" and
  // "V6_PBR_100GE2/0/1" each give "100GE2/0/1".
  const size_t last = policy_name.rfind('_');
  if (last == std::string::npos)
    return Fail(
        MakeError("invalid policy name format: %s, expected like PBR_100GE2/0/1", policy_name));
  std::string port = policy_name.substr(last + 1);
  if (IsBlankName(port)) return Fail(MakeError("port name is empty in policy: %s", policy_name));
  return port;
}

std::string Ipv4PolicyName(const std::string& port) { return Strf("%s_%s", "PBR", port); }
std::string Ipv6PolicyName(const std::string& port) { return Strf("%s_%s", "V6_PBR", port); }

namespace {
bool IsInboundPbr(const QosGlobalPolicyApply& p) {
  return p.direction == "inbound" && p.policy_name.find("PBR") != std::string::npos;
}
}  // namespace

// Applies the filter alone, ahead of any parsing, so a name the parser would refuse is still
// counted.
int64_t CountInboundPbrPolicies(const std::vector<QosGlobalPolicyApply>& current_policies) {
  return std::count_if(current_policies.begin(), current_policies.end(), IsInboundPbr);
}

Result<GlobalPolicyDecision> HandleNeedToSetGlobalPolicy(
    const std::vector<BurstWithUplinkPort>& apis_for_policies,
    const std::vector<QosGlobalPolicyApply>& current_policies, Logger& log) {
  if (apis_for_policies.empty()) return Fail(Error("apisForPolicies is empty"));

  std::map<std::string, std::vector<QosGlobalPolicyApply>> by_port;
  for (const auto& p : current_policies) {
    if (!IsInboundPbr(p)) continue;
    auto port = ParsePortFromPolicyName(p.policy_name);
    if (!port) {
      log.Infof("解析策略名称失败 [%s]: %v", p.policy_name, port.error());
      continue;
    }
    by_port[*port].push_back(p);
  }

  GlobalPolicyDecision d;
  for (const auto& api : apis_for_policies) {
    const std::string v4 = Ipv4PolicyName(api.uplink_port);
    const std::string v6 = Ipv6PolicyName(api.uplink_port);
    // Stays at end() when the port has no applied PBR policy; status "1" then withdraws nothing
    // and status "2" adds both names.
    auto it = by_port.find(api.uplink_port);
    if (api.status == "1") {
      if (it != by_port.end())
        d.undo_policies.insert(d.undo_policies.end(), it->second.begin(), it->second.end());
    } else if (api.status == "2") {
      auto applied = [&](const std::string& name) {
        if (it == by_port.end()) return false;
        for (const auto& p : it->second)
          if (p.policy_name == name) return true;
        return false;
      };
      // With "PBR_100GE1/0/1" applied and its V6 counterpart missing, only "V6_PBR_100GE1/0/1" is
      // added.
      if (!applied(v4)) d.add_policies.push_back({v4, "inbound"});
      if (!applied(v6)) d.add_policies.push_back({v6, "inbound"});
    } else {
      log.Warnf("端口 %s: 未知状态 %s", api.uplink_port, api.status);
    }
  }
  return d;
}

int64_t WantedCirKbps(double bandwidth) {
  const double cir = bandwidth * 1000000.0;
  // NaN would fail both range comparisons below and reach the cast, so it has to be caught first.
  if (std::isnan(cir)) return 0;
  // 2^63 is exactly representable; anything at or beyond it would overflow.
  constexpr double kLimit = 9223372036854775808.0;
  if (cir >= kLimit) return std::numeric_limits<int64_t>::max();
  if (cir <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(cir);
}

bool HasUsableBandwidth(const BurstWithUplinkPort& port) {
  return WantedCirKbps(port.bandwidth) > 0;
}

Result<void> CheckBandwidths(const std::vector<BurstWithUplinkPort>& ports) {
  std::string text;
  for (const auto& p : ports) {
    if (HasUsableBandwidth(p)) continue;
    if (!text.empty()) text += "; ";
    text += Strf("bandwidth %v of port %s is not a usable rate limit; not written", p.bandwidth,
                 p.uplink_port);
  }
  if (text.empty()) return Ok();
  return Fail(Error(std::move(text)));
}

// Ports with an unusable bandwidth are not left out here: bandwidth 0 against a current CIR of
// 10000000 yields an entry with CIR 0. Filter the ports with HasUsableBandwidth before their
// entries are written.
std::vector<IfNameLimitConfig> QosLrToSet(const std::vector<BurstWithUplinkPort>& ports,
                                          const std::vector<QosIfLr>& current) {
  std::map<std::string, int64_t> qos_lr_map;
  for (const auto& lr : current) qos_lr_map[lr.if_name] = lr.cir;
  std::vector<IfNameLimitConfig> out;
  for (const auto& p : ports) {
    const int64_t want = WantedCirKbps(p.bandwidth);
    auto it = qos_lr_map.find(p.uplink_port);
    if (it == qos_lr_map.end() || it->second != want) out.push_back({p.uplink_port, want});
  }
  return out;
}

}  // namespace qos
