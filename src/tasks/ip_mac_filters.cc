/*
 * Decides which ARP entries count as reportable hosts and pairs their IP and MAC with a port. The
 * release text picks the layout, and with it the entry type whose overloads apply. With one
 * switch, entries go through a filter straight into the result. With a core and access switches,
 * SortCoreArpEntry first fills a CoreArp, and its MAC-to-IP map is then what JoinAccessMacEntries
 * uses to give access ports their IPs, so the core's table has to be sorted before the join. All
 * filters end in the same address test.
 */
#include "tasks/ip_mac_filters.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string_view>

namespace qos {
namespace {

// Compared as plain text, so a MAC matches only in lower case and in the grouping shown, as in
// "0050-56ab-cdef".
constexpr std::string_view kVmwarePrefix1 = "0050-56";
constexpr std::string_view kVmwarePrefix2 = "000c-29";
constexpr std::string_view kIncomplete = "Incomplete";

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool IsPublicV4(const std::array<uint8_t, 4>& a) {
  const uint32_t v = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  auto in = [v](uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
  if (v == 0) return false;               // unspecified
  if (v == 0xFFFFFFFFu) return false;     // limited broadcast
  if (in(0x7F000000u, 8)) return false;   // loopback
  if (in(0xA9FE0000u, 16)) return false;  // link-local
  if (in(0xE0000000u, 4)) return false;   // multicast
  if (in(0x0A000000u, 8)) return false;   // private
  if (in(0xAC100000u, 12)) return false;  // private
  if (in(0xC0A80000u, 16)) return false;  // private
  return true;
}

bool IsPublicV6(const std::array<uint8_t, 16>& a) {
  static constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                            0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
    return IsPublicV4({a[12], a[13], a[14], a[15]});
  }
  bool all_zero_but_last = true;
  for (size_t i = 0; i < 15; ++i) all_zero_but_last = all_zero_but_last && a[i] == 0;
  if (all_zero_but_last && (a[15] == 0 || a[15] == 1)) return false;  // :: and ::1
  // The mask keeps the top two bits of the second byte, so fe80 through febf match.
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;            // fe80::/10
  if (a[0] == 0xFF) return false;                                     // ff00::/8
  if ((a[0] & 0xFE) == 0xFC) return false;                            // fc00::/7
  return true;
}

// The checks shared by all four filters, after the layout-specific ones.
bool PassesCommonTail(const std::string& ip, const std::string& mac) {
  return IsPublicUnicast(ip) && mac != kIncomplete;
}

bool PassesMacChecks(const std::string& mac) {
  return !mac.empty() && !mac.starts_with(kVmwarePrefix1) && !mac.starts_with(kVmwarePrefix2);
}

// The filter is a template argument, and ArpPort is chosen by the entry type, so one body serves
// both layouts.
template <class Entry, bool (*Filter)(const Entry&)>
std::vector<IpMacInfo> Hosts(const std::vector<Entry>& entries) {
  std::vector<IpMacInfo> out;
  for (const Entry& e : entries) {
    if (Filter(e)) out.push_back(IpMacInfo{e.ip_addr, e.mac_addr, ArpPort(e)});
  }
  return out;
}

template <class Entry, bool (*Filter)(const Entry&)>
void Sort(const Entry& e, CoreArp& out) {
  const std::string& port = ArpPort(e);
  // Tested before "GE" because "100GE1/0/1" contains "GE" too and would otherwise land in own.
  // "10GE1/0/3" goes to own, and "Eth-Trunk1" falls through to the map.
  if (Contains(port, "100GE")) return;
  if (!Filter(e)) return;
  if (Contains(port, "GE")) {
    out.own.push_back(IpMacInfo{e.ip_addr, e.mac_addr, port});
  } else {
    out.ip_by_mac.insert_or_assign(e.mac_addr, e.ip_addr);
  }
}

}  // namespace

ArpLayout ArpLayoutForRelease(const std::string& release) {
  if (release == kReleaseV200R019C10SPC800 || release == kReleaseV200R024C00SPC500)
    return ArpLayout::kCommon;
  if (release == kReleaseV200R005C10SPC800) return ArpLayout::kCe6850;
  return ArpLayout::kNone;
}

std::string SwitchTypeName(int64_t switch_type) {
  if (switch_type == 1) return "core";
  if (switch_type == 2) return "access";
  return "";
}

// Copies three fields; anything else in Switch keeps its default.
Switch SwitchFromKgSwitchInfo(const KgSwitchInfo& info) {
  Switch sw;
  sw.swip = info.switch_ip;
  sw.switch_type = SwitchTypeName(info.switch_type);
  sw.switch_name = info.switch_name;
  return sw;
}

// Tries IPv4 first, then IPv6. Text that parses as neither, including an empty string, is not
// public.
bool IsPublicUnicast(const std::string& ip) {
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, ip.c_str(), v4.data()) == 1) return IsPublicV4(v4);
  std::array<uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, ip.c_str(), v6.data()) == 1) return IsPublicV6(v6);
  return false;
}

bool IsSingleSwitchHost(const ArpTable& e) {
  // A prefix test, so "Vlanif1", "Vlanif10" and "Vlanif100" all pass.
  return PassesMacChecks(e.mac_addr) && e.if_name.starts_with("Vlanif1") &&
         Contains(e.work_if_name, "GE") && PassesCommonTail(e.ip_addr, e.mac_addr);
}

// Leaves out the port test because SortCoreArpEntry judges the port itself and also needs the
// entries without a GE port for its map.
bool IsCoreSwitchHost(const ArpTable& e) {
  return PassesMacChecks(e.mac_addr) && e.if_name.starts_with("Vlanif1") &&
         PassesCommonTail(e.ip_addr, e.mac_addr);
}

// In this layout the interface name is itself the port, so it gets the GE test and there is no
// Vlanif test.
bool IsSingleSwitchHost6850(const ArpTable6850& e) {
  return PassesMacChecks(e.mac_addr) && Contains(e.if_name, "GE") &&
         PassesCommonTail(e.ip_addr, e.mac_addr);
}

bool IsCoreSwitchHost6850(const ArpTable6850& e) {
  return PassesMacChecks(e.mac_addr) && PassesCommonTail(e.ip_addr, e.mac_addr);
}

std::vector<IpMacInfo> SingleSwitchHosts(const std::vector<ArpTable>& entries) {
  return Hosts<ArpTable, IsSingleSwitchHost>(entries);
}

std::vector<IpMacInfo> SingleSwitchHosts(const std::vector<ArpTable6850>& entries) {
  return Hosts<ArpTable6850, IsSingleSwitchHost6850>(entries);
}

void SortCoreArpEntry(const ArpTable& e, CoreArp& out) { Sort<ArpTable, IsCoreSwitchHost>(e, out); }

void SortCoreArpEntry(const ArpTable6850& e, CoreArp& out) {
  Sort<ArpTable6850, IsCoreSwitchHost6850>(e, out);
}

std::vector<IpMacInfo> JoinAccessMacEntries(
    const std::vector<MacAddressTable>& entries,
    const std::unordered_map<std::string, std::string>& ip_by_mac) {
  std::vector<IpMacInfo> out;
  for (const MacAddressTable& e : entries) {
    // The MAC is matched as exact text, so both tables must spell it alike. A MAC listed on
    // several ports gives one row for each of them.
    auto it = ip_by_mac.find(e.mac_address);
    if (it == ip_by_mac.end() || e.out_if_name.starts_with("Eth")) continue;
    out.push_back(IpMacInfo{it->second, e.mac_address, e.out_if_name});
  }
  return out;
}

}  // namespace qos
