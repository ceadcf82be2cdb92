// Reads of the operational ARP and MAC tables (get, not get-config).
#include "netconf/manager.h"
#include "netconf/op_results.h"
#include "netconf/payload.h"

namespace qos {

// The address goes only into the request's filter: it is not checked here, and the reply is not
// narrowed to it again.
Result<std::vector<ArpTable>> NetconfManager::GetArpTable(const std::string& ip_addr) {
  return GetArpTableResult(ReadGet(ArpTableFilter(ip_addr), ArpTableReader()));
}

Result<std::vector<ArpTable6850>> NetconfManager::GetArpTableForSwitch6850(
    const std::string& ip_addr) {
  return GetArpTableForSwitch6850Result(
      ReadGet(ArpTable6850Filter(ip_addr), ArpTableForSwitch6850Reader()));
}

Result<std::vector<MacAddressTable>> NetconfManager::GetMacAddress(const std::string& mac_address) {
  // What ReadGet returns is passed on unchecked, so turning it into rows or an error is left to
  // GetMacAddressResult.
  return GetMacAddressResult(ReadGet(MacTableFilter(mac_address), MacAddressReader()));
}

}  // namespace qos
