#include "tasks/limit_queue_logic.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

namespace qos {

int64_t calculateCirKbps(double highGb, int64_t interfaceCount) {
  if (interfaceCount == 0) return 0;
  const double kbps = std::trunc(highGb * 1000000.0 / static_cast<double>(interfaceCount));
  // Converting an out-of-range double is undefined; pin it to the range.
  constexpr double kMax = 9223372036854775807.0;  // rounds to 2^63
  if (std::isnan(kbps)) return 0;
  if (kbps >= kMax) return std::numeric_limits<int64_t>::max();
  if (kbps <= -kMax) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(kbps);
}

bool needsQosLimitUpdate(const std::vector<QosIfLr>& currentInterfaces,
                         const std::vector<std::string>& targetInterfaces, int64_t targetCirKbps) {
  std::unordered_map<std::string, int64_t> current;
  for (const auto& lr : currentInterfaces) current[lr.IfName] = lr.Cir;
  for (const auto& name : targetInterfaces) {
    auto it = current.find(name);
    if (it == current.end() || it->second != targetCirKbps) return true;
  }
  return false;
}

int64_t uplinkReferenceCirKbps(const std::vector<QosIfLr>& currentInterfaces,
                               const std::vector<std::string>& uplinkPorts) {
  const std::set<std::string> uplinks(uplinkPorts.begin(), uplinkPorts.end());
  bool found = false;
  int64_t highest = 0;
  for (const auto& lr : currentInterfaces) {
    if (!uplinks.contains(lr.IfName)) continue;
    highest = found ? std::max(highest, lr.Cir) : lr.Cir;
    found = true;
  }
  return highest;
}

std::vector<InterfaceWithDs> needsQosQueueUpdate(
    const std::vector<InterfaceWithDs>& needUpdateConfig,
    const std::vector<InterfaceDs>& currentQueueConfig) {
  if (needUpdateConfig.empty()) return {};
  if (currentQueueConfig.empty()) return needUpdateConfig;

  std::map<std::string, std::string> wanted;  // name -> DS domain
  std::vector<std::string> order;             // wanted names, first appearance
  for (const auto& w : needUpdateConfig) {
    if (w.Name.empty() || w.Ds.empty()) continue;
    if (wanted.insert_or_assign(w.Name, w.Ds).second) order.push_back(w.Name);
  }
  std::set<std::string> notSeen(order.begin(), order.end());

  std::vector<InterfaceWithDs> diff;
  for (const auto& cur : currentQueueConfig) {
    if (cur.IfName.empty()) continue;
    auto it = wanted.find(cur.IfName);
    if (it == wanted.end()) continue;
    notSeen.erase(cur.IfName);
    if (cur.DsName != it->second) diff.push_back(InterfaceWithDs{cur.IfName, it->second});
  }
  for (const auto& name : order)
    if (notSeen.contains(name)) diff.push_back(InterfaceWithDs{name, wanted[name]});
  return diff;
}

std::vector<IfNameDsConfig> dsConfigsToWrite(const std::vector<InterfaceWithDs>& interfacesDs) {
  std::vector<IfNameDsConfig> out;
  for (const auto& w : interfacesDs)
    if (!w.Ds.empty()) out.push_back(IfNameDsConfig{w.Name, w.Ds});
  return out;
}

std::vector<IfNameLimitConfig> limitConfigsToWrite(const std::vector<std::string>& interfaces,
                                                   int64_t cirKbps) {
  std::vector<IfNameLimitConfig> out;
  out.reserve(interfaces.size());
  for (const auto& name : interfaces) out.push_back(IfNameLimitConfig{name, cirKbps});
  return out;
}

}  // namespace qos
