// Decisions of the global traffic-policy task: which inbound "PBR" policies to
// apply or withdraw per uplink port, which rate limits to write, and the
// policy-name parser that ties a policy to its port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "log/logger.h"
#include "netconf/records.h"

namespace qos {

// The port after the last "_" of a global traffic-policy name, untrimmed.
// Errors: "policy name is empty" (empty or blank name), "invalid policy name
// format: %s, expected like PBR_100GE2/0/1" (no "_"), "port name is empty in
// policy: %s" (the last part empty or blank).
Result<std::string> ParsePortFromPolicyName(const std::string& policy_name);

// The two policy names of a port: "PBR_<port>" and "V6_PBR_<port>".
std::string Ipv4PolicyName(const std::string& port);
std::string Ipv6PolicyName(const std::string& port);

struct GlobalPolicyDecision {
  std::vector<QosGlobalPolicyApply> add_policies;   // to apply, direction "inbound"
  std::vector<QosGlobalPolicyApply> undo_policies;  // to withdraw, as read from the switch
};

// Groups the applied inbound policies whose name contains "PBR" by port, then
// walks the ports in order: status "1" withdraws all of the port's grouped
// policies, "2" adds whichever of the port's two exact names is missing, any
// other status is left alone with a WARN "端口 %s: 未知状态 %s". A name the
// parser refuses is logged at INFO "解析策略名称失败 [%s]: %v" and ignored.
// Error "apisForPolicies is empty" when there are no ports. Lines go to log.
Result<GlobalPolicyDecision> HandleNeedToSetGlobalPolicy(
    const std::vector<BurstWithUplinkPort>& apis_for_policies,
    const std::vector<QosGlobalPolicyApply>& current_policies, Logger& log);

// The policies HandleNeedToSetGlobalPolicy works on: applied inbound, with
// "PBR" in the name.
int64_t CountInboundPbrPolicies(const std::vector<QosGlobalPolicyApply>& current_policies);

// bandwidth (Gbit/s) × 1,000,000 in double precision, truncated toward zero
// (1.005 gives 1004999). Values beyond the int64 range are clamped to it and
// NaN gives 0, so no input is undefined behaviour.
int64_t WantedCirKbps(double bandwidth);

// Ports whose bandwidth gives no usable rate limit: absent (read as 0), zero,
// negative, or so small that the truncated CIR is 0. Writing such a CIR would
// block the port, so these are never written.
bool HasUsableBandwidth(const BurstWithUplinkPort& port);

// The ports without a usable bandwidth as one error, naming each port and its
// value ("bandwidth 0 of port 100GE1/0/1 is not a usable rate limit; not
// written", several joined by "; "); success when every port has one.
Result<void> CheckBandwidths(const std::vector<BurstWithUplinkPort>& ports);

// The rate limits to write: one entry per listed port, in order and whatever
// its status, whose name has no entry in current or a different CIR. A later
// entry of current for the same interface replaces an earlier one.
std::vector<IfNameLimitConfig> QosLrToSet(const std::vector<BurstWithUplinkPort>& ports,
                                          const std::vector<QosIfLr>& current);

}  // namespace qos
