// Reads of the operational ARP and MAC tables (get, not get-config).
#include "netconf/manager.h"
#include "netconf/op_results.h"
#include "netconf/payload.h"

namespace qos {

Result<std::vector<ArpTable>> NetconfManager::GetArpTable(const std::string& ip_addr) {
  return GetArpTableResult(Get(ArpTableFilter(ip_addr)));
}

Result<std::vector<ArpTable6850>> NetconfManager::GetArpTableForSwitch6850(
    const std::string& ip_addr) {
  return GetArpTableForSwitch6850Result(Get(ArpTable6850Filter(ip_addr)));
}

Result<std::vector<MacAddressTable>> NetconfManager::GetMacAddress(const std::string& mac_address) {
  return GetMacAddressResult(Get(MacTableFilter(mac_address)));
}

}  // namespace qos
