// The pure pieces of the IP-MAC collector: which ARP layout a VRP release
// uses, the four ARP entry filters, the public-unicast test, the core switch's
// port sorting and the join of access MAC entries through the core's map.
// No I/O; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/records.h"
#include "netconf/records.h"

namespace qos {

// The releases whose ARP table the collector knows how to read.
inline constexpr const char* kReleaseV200R019C10SPC800 = "V200R019C10SPC800";
inline constexpr const char* kReleaseV200R024C00SPC500 = "V200R024C00SPC500";
inline constexpr const char* kReleaseV200R005C10SPC800 = "V200R005C10SPC800";  // CE6850

// kCommon: GetArpTable, port from WorkIfName. kCe6850: GetArpTableForSwitch6850,
// port from IfName. kNone: no ARP entries are read at all.
enum class ArpLayout { kNone, kCommon, kCe6850 };

// The layout for a release text; only an exact match counts (a trailing blank
// or another case gives kNone).
ArpLayout ArpLayoutForRelease(const std::string& release);

// "core" for 1, "access" for 2, "" for anything else.
std::string SwitchTypeName(int64_t switch_type);
// The collector's record of one switch from the server's answer.
Switch SwitchFromKgSwitchInfo(const KgSwitchInfo& info);

// True when ip parses as an IPv4 or IPv6 address that is none of: unspecified,
// loopback (127/8, ::1), link-local (169.254/16, fe80::/10), multicast
// (224/4, ff00::/8), 255.255.255.255, private (10/8, 172.16/12, 192.168/16,
// fc00::/7). An IPv4-mapped IPv6 address is judged as its IPv4 address.
bool IsPublicUnicast(const std::string& ip);

// The entry filters; true when the entry is a host to report. The single-switch
// form (one switch serves the group) also wants a GE work interface; the core
// form (a core switch plus access switches) leaves the port to the access side.
bool IsSingleSwitchHost(const ArpTable& e);
bool IsCoreSwitchHost(const ArpTable& e);
bool IsSingleSwitchHost6850(const ArpTable6850& e);
bool IsCoreSwitchHost6850(const ArpTable6850& e);

// The port each layout reports a host on.
inline const std::string& ArpPort(const ArpTable& e) { return e.work_if_name; }
inline const std::string& ArpPort(const ArpTable6850& e) { return e.if_name; }

// One-switch layout: the entries passing the one-switch filter, in order.
std::vector<IpMacInfo> SingleSwitchHosts(const std::vector<ArpTable>& entries);
std::vector<IpMacInfo> SingleSwitchHosts(const std::vector<ArpTable6850>& entries);

// Core-plus-access layout: what the core switch's ARP table yields.
struct CoreArp {
  std::vector<IpMacInfo> own;  // hosts on the core's own GE ports (not 100GE)
  std::unordered_map<std::string, std::string> ip_by_mac;  // coreIpMacMap
};
// Sorts one ARP entry by its port: a "GE" port that is not "100GE" goes to
// own, a "100GE" port is dropped, any other port (aggregated links) fills the
// map, the later entry for a MAC winning. Only entries passing the
// core-plus-access filter are kept.
void SortCoreArpEntry(const ArpTable& e, CoreArp& out);
void SortCoreArpEntry(const ArpTable6850& e, CoreArp& out);

// The access switch's MAC entries whose MAC is in the map and whose port does
// not start with "Eth", with the IP from the map, in table order.
std::vector<IpMacInfo> JoinAccessMacEntries(
    const std::vector<MacAddressTable>& entries,
    const std::unordered_map<std::string, std::string>& ip_by_mac);

}  // namespace qos
