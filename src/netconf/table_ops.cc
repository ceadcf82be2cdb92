// Reads of the operational ARP and MAC tables (get, not get-config).
#include "netconf/manager.h"
#include "netconf/op_results.h"
#include "netconf/payload.h"

namespace qos {

Result<std::vector<ArpTable>> NetconfManager::GetArpTable(const std::string& ipAddr) {
  return GetArpTableResult(Get(ArpTableFilter(ipAddr)));
}

Result<std::vector<ArpTable6850>> NetconfManager::GetArpTableForSwitch6850(
    const std::string& ipAddr) {
  return GetArpTableForSwitch6850Result(Get(ArpTable6850Filter(ipAddr)));
}

Result<std::vector<MacAddressTable>> NetconfManager::GetMacAddress(const std::string& macAddress) {
  return GetMacAddressResult(Get(MacTableFilter(macAddress)));
}

}  // namespace qos
