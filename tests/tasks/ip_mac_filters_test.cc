/*
 * Tests the filters that decide which ARP entries count as hosts, and the steps that turn switch
 * tables into host lists. Most cases start from one Arp that passes every filter, change a field
 * or a few, and render it in both table layouts, so the two sets of overloads can be held to the
 * same or deliberately different results. The later tests follow the data onward: filtered entries
 * become host records, a core switch's entries are sorted into its own hosts and a map from MAC to
 * IP, and access switch MAC entries are joined through such a map. Results are mostly compared as
 * text rendered by Strf, so field order and entry order are part of what is checked.
 */
#include "tasks/ip_mac_filters.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "base/strf.h"

namespace qos {
namespace {

// One ARP entry described once and rendered in both layouts: the common layout
// keeps the layer-3 interface in IfName and the port in WorkIfName, the CE6850
// layout has only IfName, which holds the port.
struct Arp {
  // The defaults must pass all four filters: a public address, a complete MAC, an interface
  // starting with Vlanif1 and a port containing GE. A case that changes one field then fails for
  // that field alone; a default that failed a filter would make every expected true wrong.
  std::string ip = "8.8.8.8";
  std::string mac = "00e0-fc12-3456";
  std::string l3if = "Vlanif100";
  std::string port = "10GE1/0/1";
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  ArpTable common() const { return ArpTable{ip, mac, "D-0", l3if, "1", port}; }
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  ArpTable6850 ce6850() const { return ArpTable6850{ip, "_public_", mac, "D-0", port}; }
};

Arp WithIp(std::string ip) {
  Arp a;
  a.ip = std::move(ip);
  return a;
}
Arp WithMac(std::string mac) {
  Arp a;
  a.mac = std::move(mac);
  return a;
}
// Only common() carries l3if, so a change made here cannot reach the CE6850 filters. That is why
// Vlanif2 is expected as false, false, true, true.
Arp WithL3(std::string l3if) {
  Arp a;
  a.l3if = std::move(l3if);
  return a;
}
Arp WithPort(std::string port) {
  Arp a;
  a.port = std::move(port);
  return a;
}

// The single-switch filters also want an upper-case GE in the port, which the core filters do not
// test: Eth-Trunk1 gives false, true, false, true. The MAC, interface and port tests are
// case-sensitive, so 000c-29 is refused while 000C-29 passes.
TEST(IpMacFilters, EveryCheckOfTheFourFilters) {
  // Expected results in the order: IsSingleSwitchHost, IsCoreSwitchHost,
  // judgeRightIpMacInfoFor6850, judgeRightIpMacInfo2For6850.
  struct Case {
    const char* name;
    Arp arp;
    bool one, two, one6850, two6850;
  } cases[] = {
      {"base entry", Arp{}, true, true, true, true},
      {"empty MAC", WithMac(""), false, false, false, false},
      {"Incomplete", WithMac("Incomplete"), false, false, false, false},
      {"incomplete in lower case is a MAC text", WithMac("incomplete"), true, true, true, true},
      {"VMware 0050-56", WithMac("0050-5612-3456"), false, false, false, false},
      {"VMware 000c-29", WithMac("000c-2912-3456"), false, false, false, false},
      {"000C-29 in capitals passes", WithMac("000C-2912-3456"), true, true, true, true},
      {"0050-57 is not VMware", WithMac("0050-5712-3456"), true, true, true, true},
      {"Vlanif1", WithL3("Vlanif1"), true, true, true, true},
      {"Vlanif10", WithL3("Vlanif10"), true, true, true, true},
      {"Vlanif1024", WithL3("Vlanif1024"), true, true, true, true},
      {"Vlanif2", WithL3("Vlanif2"), false, false, true, true},
      {"Vlanif20", WithL3("Vlanif20"), false, false, true, true},
      {"vlanif1 in lower case", WithL3("vlanif1"), false, false, true, true},
      {"port GE", WithPort("GE1/0/1"), true, true, true, true},
      {"port 100GE", WithPort("100GE1/0/1"), true, true, true, true},
      {"port Eth-Trunk1", WithPort("Eth-Trunk1"), false, true, false, true},
      {"port ge in lower case", WithPort("ge1/0/1"), false, true, false, true},
      {"port empty", WithPort(""), false, true, false, true},
      {"0.0.0.0", WithIp("0.0.0.0"), false, false, false, false},
      {"::", WithIp("::"), false, false, false, false},
      {"127.0.0.1", WithIp("127.0.0.1"), false, false, false, false},
      {"127.255.0.9", WithIp("127.255.0.9"), false, false, false, false},
      {"::1", WithIp("::1"), false, false, false, false},
      {"169.254.1.1", WithIp("169.254.1.1"), false, false, false, false},
      {"fe80::1", WithIp("fe80::1"), false, false, false, false},
      {"224.0.0.1", WithIp("224.0.0.1"), false, false, false, false},
      {"239.255.255.250", WithIp("239.255.255.250"), false, false, false, false},
      {"ff02::1", WithIp("ff02::1"), false, false, false, false},
      {"255.255.255.255", WithIp("255.255.255.255"), false, false, false, false},
      {"10.1.1.1", WithIp("10.1.1.1"), false, false, false, false},
      {"172.16.0.1", WithIp("172.16.0.1"), false, false, false, false},
      {"172.31.255.255", WithIp("172.31.255.255"), false, false, false, false},
      {"172.32.0.1 passes", WithIp("172.32.0.1"), true, true, true, true},
      {"192.168.1.1", WithIp("192.168.1.1"), false, false, false, false},
      {"fc00::1", WithIp("fc00::1"), false, false, false, false},
      {"fd12:3456::1", WithIp("fd12:3456::1"), false, false, false, false},
      {"public v4", WithIp("203.0.113.7"), true, true, true, true},
      {"public v6", WithIp("2400:cb00::1"), true, true, true, true},
      {"not an address", WithIp("not-an-ip"), false, false, false, false},
      {"empty address", WithIp(""), false, false, false, false},
      {"address with prefix length", WithIp("8.8.8.8/32"), false, false, false, false},
  };
  for (const auto& c : cases) {
    // Puts the row's name into the message of any failure below, since the four expectations do
    // not print it themselves.
    SCOPED_TRACE(c.name);
    const ArpTable a = c.arp.common();
    const ArpTable6850 b = c.arp.ce6850();
    EXPECT_EQ(IsSingleSwitchHost(a), c.one);
    EXPECT_EQ(IsCoreSwitchHost(a), c.two);
    EXPECT_EQ(IsSingleSwitchHost6850(b), c.one6850);
    EXPECT_EQ(IsCoreSwitchHost6850(b), c.two6850);
  }
}

TEST(IpMacFilters, PublicUnicastRangeEdges) {
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {
      {"1.1.1.1", true},        {"9.255.255.255", true},
      {"11.0.0.0", true},       {"126.255.255.255", true},
      {"128.0.0.1", true},      {"169.253.255.255", true},
      {"169.255.0.1", true},    {"172.15.255.255", true},
      {"172.32.0.0", true},     {"192.167.255.255", true},
      {"192.169.0.1", true},    {"223.255.255.255", true},
      {"240.0.0.1", true},      {"255.255.255.254", true},
      {"0.0.0.1", true},        {"fe7f::1", true},
      {"fec0::1", true},        {"fbff::1", true},
      {"fe00::1", true},        {"::2", true},
      {"2001:db8::1", true},    {"febf:ffff::1", false},
      {"fe80::1%eth0", false},  {"ff00::", false},
      {"fdff:ffff::1", false},  {"::ffff:10.1.1.1", false},
      {"::ffff:8.8.8.8", true}, {"::ffff:127.0.0.1", false},
      {"010.1.1.1", false},     {" 8.8.8.8", false},
      {"8.8.8.8 ", false},      {"1.2.3", false},
      {"::1::", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPublicUnicast(c.ip), c.want) << c.ip;
}

// A release has to match in full: a blank at either end, lower case, or a bare prefix such as
// V200R005C10 gives kNone, as does an unlisted release.
TEST(IpMacFilters, ReleaseTableMatchesExactly) {
  struct Case {
    const char* release;
    ArpLayout want;
  } cases[] = {
      {"V200R019C10SPC800", ArpLayout::kCommon},
      {"V200R024C00SPC500", ArpLayout::kCommon},
      {"V200R005C10SPC800", ArpLayout::kCe6850},
      {"V200R019C10SPC800 ", ArpLayout::kNone},
      {" V200R019C10SPC800", ArpLayout::kNone},
      {"v200r019c10spc800", ArpLayout::kNone},
      {"V200R019C10SPC700", ArpLayout::kNone},
      {"V200R005C10", ArpLayout::kNone},
      {"", ArpLayout::kNone},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ArpLayoutForRelease(c.release), c.want) << '"' << c.release << '"';
}

// Types 1 and 2 map to names, and the other values tried, zero and negative included, give an
// empty type instead of an error.
TEST(IpMacFilters, SwitchRecordFromServerEntry) {
  struct Case {
    int64_t type;
    const char* want;
  } cases[] = {{1, "core"}, {2, "access"}, {5, ""}, {0, ""}, {-1, ""}, {3, ""}};
  for (const auto& c : cases) {
    // The entry carries a port on purpose: the expected record still has an empty Interfaces list,
    // so the port must not be copied over.
    KgSwitchInfo info{"kg1", "sw-a", c.type, "127.0.0.2", 40, {"GE1/0/1"}};
    Switch sw = SwitchFromKgSwitchInfo(info);
    EXPECT_EQ(Strf("%+v", sw),
              Strf("{Swip:127.0.0.2 SwitchType:%s SwitchName:sw-a Interfaces:[]}", c.want))
        << c.type;
  }
}

// Of four entries, vm falls to its MAC prefix and priv to its private address, leaving the first
// and last in input order. The common layout must report its port field: taking IfName there would
// print Vlanif100 instead of 100GE1/0/1.
TEST(IpMacFilters, SingleSwitchKeepsFilteredEntriesInOrderWithTheLayoutsPort) {
  Arp uplink100 = WithPort("100GE1/0/1");
  Arp vm = WithMac("0050-5600-0001");
  Arp priv = WithIp("192.168.3.4");
  Arp second = WithIp("2400:cb00::9");
  second.port = "GE1/0/9";
  second.mac = "00e0-fc00-0009";

  std::vector<ArpTable> common = {uplink100.common(), vm.common(), priv.common(), second.common()};
  EXPECT_EQ(
      Strf("%+v", SingleSwitchHosts(common)),
      "[{Ip:8.8.8.8 Mac:00e0-fc12-3456 IfName:100GE1/0/1} {Ip:2400:cb00::9 Mac:00e0-fc00-0009 IfName:GE1/0/9}]");

  std::vector<ArpTable6850> ce = {uplink100.ce6850(), vm.ce6850(), priv.ce6850(), second.ce6850()};
  EXPECT_EQ(
      Strf("%+v", SingleSwitchHosts(ce)),
      "[{Ip:8.8.8.8 Mac:00e0-fc12-3456 IfName:100GE1/0/1} {Ip:2400:cb00::9 Mac:00e0-fc00-0009 IfName:GE1/0/9}]");

  // The element type is spelled out because bare braces would not say which layout is meant.
  EXPECT_TRUE(SingleSwitchHosts(std::vector<ArpTable>{}).empty());
}

TEST(IpMacFilters, CoreSortsByPort) {
  // Leaves l3if at Vlanif100, so the common layout's interface test passes for every entry built
  // here and the port decides where it goes.
  auto entry = [](std::string ip, std::string mac, std::string port) {
    Arp a;
    a.ip = std::move(ip);
    a.mac = std::move(mac);
    a.port = std::move(port);
    return a;
  };
  const std::vector<Arp> arps = {
      entry("8.8.8.1", "00e0-0000-0001", "Eth-Trunk1"),   // map
      entry("8.8.8.2", "00e0-0000-0002", "10GE1/0/5"),    // own
      entry("8.8.8.3", "00e0-0000-0003", "100GE1/0/1"),   // dropped
      entry("10.0.0.4", "00e0-0000-0004", "Eth-Trunk1"),  // private: filtered
      entry("10.0.0.5", "00e0-0000-0005", "GE1/0/2"),     // private: filtered
      entry("8.8.8.9", "00e0-0000-0001", "Eth-Trunk3"),   // same MAC, later wins
      entry("8.8.8.6", "00e0-0000-0006", "GE1/0/6"),      // own
      entry("8.8.8.7", "00e0-0000-0007", ""),             // no GE at all: map
  };
  const std::string want_own =
      "[{Ip:8.8.8.2 Mac:00e0-0000-0002 IfName:10GE1/0/5} {Ip:8.8.8.6 Mac:00e0-0000-0006 IfName:GE1/0/6}]";
  const std::unordered_map<std::string, std::string> want_map = {{"00e0-0000-0001", "8.8.8.9"},
                                                                 {"00e0-0000-0007", "8.8.8.7"}};
  // Each call adds to the CoreArp it is given, so one object per layout collects the whole list.
  CoreArp common, ce;
  for (const Arp& a : arps) {
    SortCoreArpEntry(a.common(), common);
    SortCoreArpEntry(a.ce6850(), ce);
  }
  EXPECT_EQ(Strf("%+v", common.own), want_own);
  EXPECT_EQ(common.ip_by_mac, want_map);
  EXPECT_EQ(Strf("%+v", ce.own), want_own);
  EXPECT_EQ(ce.ip_by_mac, want_map);

  // The common layout's two-or-more filter still wants a Vlanif1... interface;
  // the CE6850 layout has none to test.
  Arp vlan2 = entry("8.8.8.8", "00e0-0000-0008", "Eth-Trunk1");
  vlan2.l3if = "Vlanif2";
  // Fresh objects, so the sizes below come from this single entry: none for the common layout, one
  // for CE6850.
  CoreArp c2, ce2;
  SortCoreArpEntry(vlan2.common(), c2);
  SortCoreArpEntry(vlan2.ce6850(), ce2);
  EXPECT_TRUE(c2.ip_by_mac.empty());
  EXPECT_EQ(ce2.ip_by_mac.size(), 1u);
}

// One MAC can yield several hosts: 00e0-0000-0001 comes out twice, once for each port that is
// kept. The output follows the order of the MAC entries, not of the map.
TEST(IpMacFilters, AccessEntriesJoinThroughTheMap) {
  const std::unordered_map<std::string, std::string> ip_by_mac = {
      {"00e0-0000-0001", "8.8.8.1"}, {"00e0-0000-0002", "2400:cb00::2"}};
  auto mac = [](std::string m, std::string port) {
    return MacAddressTable{"1", "100", std::move(m), "dynamic", std::move(port), "300"};
  };
  const std::vector<MacAddressTable> entries = {
      mac("00e0-0000-0001", "10GE1/0/3"),   // joined
      mac("00e0-0000-0001", "Eth-Trunk2"),  // aggregated link: dropped
      mac("00e0-0000-0009", "10GE1/0/4"),   // unknown MAC
      mac("00E0-0000-0002", "10GE1/0/5"),   // MACs compare byte for byte
      mac("00e0-0000-0002", "Eth0/0/1"),    // any "Eth" prefix is dropped
      mac("00e0-0000-0002", "GE1/0/7"),     // joined
      mac("00e0-0000-0001", "eth-trunk9"),  // lower case is not "Eth"
  };
  EXPECT_EQ(
      Strf("%+v", JoinAccessMacEntries(entries, ip_by_mac)),
      "[{Ip:8.8.8.1 Mac:00e0-0000-0001 IfName:10GE1/0/3} {Ip:2400:cb00::2 Mac:00e0-0000-0002 IfName:GE1/0/7} "
      "{Ip:8.8.8.1 Mac:00e0-0000-0001 IfName:eth-trunk9}]");
  // With nothing to look up, every entry counts as an unknown MAC and is left out.
  EXPECT_TRUE(JoinAccessMacEntries(entries, {}).empty());
}

}  // namespace
}  // namespace qos
