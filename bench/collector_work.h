// The IP-MAC collector's work for the benchmarks: the replies of a core
// switch (its ARP table) and two access switches (their MAC tables), n entries
// each, loaded into simulated switches' datastores and rendered from there;
// and one firing's steps on them, all in memory.
#pragma once

#include <malloc.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/json_codec.h"
#include "netconf/op_results.h"
#include "netconf/records.h"
#include "switch-sim/datastore.h"
#include "switch-sim/tables.h"
#include "tasks/ip_mac_filters.h"

namespace qos::bench {

// Seven in ten entries sit behind Eth-Trunk1 (they fill the map), one on a
// core GE port, one on a 100GE uplink (dropped), one is filtered out (a
// private address or a VMware MAC). Every twentieth address is IPv6.
inline std::vector<switchsim::ArpEntry> CoreArpRows(int n) {
  using switchsim::Ipv4Text, switchsim::NumberedMac;
  std::vector<switchsim::ArpEntry> rows;
  rows.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto u = static_cast<uint32_t>(i);
    switchsim::ArpEntry e{.ip_addr = i % 20 == 3 ? "2400:cb00::" + std::to_string(i % 65536)
                                                 : Ipv4Text((11u << 24) | u),
                          .mac_addr = NumberedMac(0x00e0, u),
                          .style_type = "dynamic",
                          .if_name = "Vlanif10",
                          .slot_id = "1",
                          .work_if_name = "Eth-Trunk1"};
    switch (i % 10) {
      case 7:
        e.work_if_name = "10GE1/0/" + std::to_string(1 + i % 48);
        break;
      case 8:
        e.work_if_name = "100GE1/0/" + std::to_string(1 + i % 4);
        break;
      case 9:
        if (i % 20 == 9)
          e.ip_addr = Ipv4Text((10u << 24) | (u & 0xffff));
        else
          e.mac_addr = NumberedMac(0x0050, (0x56u << 24) | (u & 0xffffff));  // VMware's 00:50:56
        break;
    }
    rows.push_back(std::move(e));
  }
  return rows;
}

// Access switch `which` (0 or 1): the first sees every core MAC, one in eight
// on its Eth-Trunk uplink; the second sees every other core MAC and as many
// MACs the core does not know.
inline std::vector<MacAddressTable> AccessMacRows(int n, int which) {
  std::vector<MacAddressTable> rows;
  rows.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto u = static_cast<uint32_t>(i);
    rows.push_back(
        {.slot_id = "1",
         .vlan_id = "10",
         .mac_address = switchsim::NumberedMac(which == 0 || i % 2 == 0 ? 0x00e0 : 0x00e1, u),
         .mac_type = "dynamic",
         .out_if_name = i % 8 == 0 ? "Eth-Trunk1" : "10GE1/0/" + std::to_string(1 + i % 48),
         .learned_period = "300"});
  }
  return rows;
}

struct CollectorReplies {
  std::string arp, mac_a, mac_b;  // the core's huawei-arp, the access switches' huawei-mac
};

// The three modules' text, flat or indented as a switch lays it out (see
// switchsim::ModuleText). The datastores are gone and their memory handed
// back once it returns, so a peak measured from then on is the decoding's.
inline CollectorReplies MakeCollectorReplies(int n, bool indented) {
  CollectorReplies out;
  {
    switchsim::Datastore core, a, b;
    (void)switchsim::AppendTable(core, switchsim::kArpPath, CoreArpRows(n));
    (void)switchsim::AppendTable(a, switchsim::kMacPath, AccessMacRows(n, 0));
    (void)switchsim::AppendTable(b, switchsim::kMacPath, AccessMacRows(n, 1));
    out.arp = switchsim::ModuleText(core, "arp", indented);
    out.mac_a = switchsim::ModuleText(a, "mac", indented);
    out.mac_b = switchsim::ModuleText(b, "mac", indented);
  }
  malloc_trim(0);
  return out;
}

// What one firing builds. The caller holds it, so that a timing can end
// before it is freed.
struct CollectorFiring {
  std::vector<ArpTable> arp;  // the core's entries, decoded
  CoreArp core;               // sorted: the core's own entries and the map of the rest
  PostIpMac report{"kg-bench", {}};
  std::string text;     // the report as posted
  size_t reported = 0;  // the entries it holds
};

// One firing: decode the core's ARP reply, filter and sort its entries, join
// each access switch's MAC entries through the map, encode the report.
inline Result<void> FireCollector(const CollectorReplies& replies, CollectorFiring& f) {
  auto entries = GetArpTableResult(replies.arp);
  if (!entries) return Fail(entries.error());
  f.arp = std::move(*entries);
  for (const ArpTable& e : f.arp) SortCoreArpEntry(e, f.core);
  f.reported = f.core.own.size();
  f.report.switches.push_back(SwitchMac{"127.0.0.1", "core", "core-1", std::move(f.core.own)});
  for (const std::string* xml : {&replies.mac_a, &replies.mac_b}) {
    auto macs = GetMacAddressResult(*xml);
    if (!macs) return Fail(macs.error());
    auto joined = JoinAccessMacEntries(*macs, f.core.ip_by_mac);
    f.reported += joined.size();
    f.report.switches.push_back(SwitchMac{"127.0.0.2", "access", "access", std::move(joined)});
  }
  auto text = EncodeJson(f.report);
  if (!text) return Fail(text.error());
  f.text = std::move(*text);
  return Ok();
}

}  // namespace qos::bench
