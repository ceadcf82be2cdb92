/*
 * Computes target rates and finds what on the switch differs from the wanted state, from plain
 * lists passed in. For rate limits, the per-port figure from CalculateCirKbps is the target that
 * NeedsQosLimitUpdate checks ports against and LimitConfigsToWrite puts on each one. For DS trust,
 * NeedsQosQueueUpdate yields a list of differences in the form DsConfigsToWrite takes. No state is
 * kept between calls.
 */
#include "tasks/limit_queue_logic.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

namespace qos {

int64_t CalculateCirKbps(double high_gb, int64_t interface_count) {
  if (interface_count == 0) return 0;
  // For example, 1.0 over 3 ports is 333333.33 and becomes 333333; 10.0 over 4 gives 2500000.
  const double kbps = std::trunc(high_gb * 1000000.0 / static_cast<double>(interface_count));
  // Converting an out-of-range double is undefined; pin it to the range.
  constexpr double kMax = 9223372036854775807.0;  // rounds to 2^63
  // NaN compares false with everything, so it would slip past both range checks into the cast.
  if (std::isnan(kbps)) return 0;
  // The bound is 2^63, one more than int64 can hold, so equality must saturate as well.
  if (kbps >= kMax) return std::numeric_limits<int64_t>::max();
  if (kbps <= -kMax) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(kbps);
}

bool NeedsQosLimitUpdate(const std::vector<QosIfLr>& current_interfaces,
                         const std::vector<std::string>& target_interfaces,
                         int64_t target_cir_kbps) {
  std::unordered_map<std::string, int64_t> current;
  for (const auto& lr : current_interfaces) current[lr.if_name] = lr.cir;
  // With no target ports the loop does not run and no write is needed.
  for (const auto& name : target_interfaces) {
    auto it = current.find(name);
    if (it == current.end() || it->second != target_cir_kbps) return true;
  }
  return false;
}

int64_t UplinkReferenceCirKbps(const std::vector<QosIfLr>& current_interfaces,
                               const std::vector<std::string>& uplink_ports) {
  const std::set<std::string> uplinks(uplink_ports.begin(), uplink_ports.end());
  bool found = false;
  int64_t highest = 0;
  for (const auto& lr : current_interfaces) {
    if (!uplinks.contains(lr.if_name)) continue;
    // The first match is taken as it is, not compared with the initial 0, so 0 comes back from an
    // empty match or a real rate.
    highest = found ? std::max(highest, lr.cir) : lr.cir;
    found = true;
  }
  return highest;
}

std::vector<InterfaceWithDs> NeedsQosQueueUpdate(
    const std::vector<InterfaceWithDs>& need_update_config,
    const std::vector<InterfaceDs>& current_queue_config) {
  if (need_update_config.empty()) return {};
  // Returned unfiltered, so entries with an empty name or ds remain in it, unlike in the result
  // built below.
  if (current_queue_config.empty()) return need_update_config;

  std::map<std::string, std::string> wanted;  // name -> DS domain
  std::vector<std::string> order;             // wanted names, first appearance
  for (const auto& w : need_update_config) {
    if (w.name.empty() || w.ds.empty()) continue;
    // The second member is true only for a new name, so a repeated name updates its ds but keeps
    // its first place in order.
    if (wanted.insert_or_assign(w.name, w.ds).second) order.push_back(w.name);
  }
  std::set<std::string> not_seen(order.begin(), order.end());

  std::vector<InterfaceWithDs> diff;
  for (const auto& cur : current_queue_config) {
    if (cur.if_name.empty()) continue;
    auto it = wanted.find(cur.if_name);
    if (it == wanted.end()) continue;
    // Erased even when the ds already matches, so what remains is exactly the names the switch did
    // not list. Wanted A=x and B=y against a switch holding only A=z yields A=x, then B=y.
    not_seen.erase(cur.if_name);
    if (cur.ds_name != it->second) diff.push_back(InterfaceWithDs{cur.if_name, it->second});
  }
  for (const auto& name : order)
    if (not_seen.contains(name)) diff.push_back(InterfaceWithDs{name, wanted[name]});
  return diff;
}

std::vector<IfNameDsConfig> DsConfigsToWrite(const std::vector<InterfaceWithDs>& interfaces_ds) {
  std::vector<IfNameDsConfig> out;
  for (const auto& w : interfaces_ds)
    if (!w.ds.empty()) out.push_back(IfNameDsConfig{w.name, w.ds});
  return out;
}

std::vector<IfNameLimitConfig> LimitConfigsToWrite(const std::vector<std::string>& interfaces,
                                                   int64_t cir_kbps) {
  std::vector<IfNameLimitConfig> out;
  out.reserve(interfaces.size());
  for (const auto& name : interfaces) out.push_back(IfNameLimitConfig{name, cir_kbps});
  return out;
}

}  // namespace qos
