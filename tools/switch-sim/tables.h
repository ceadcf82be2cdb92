// Typed access to the tables of a simulated switch's datastore, for tests,
// scenario loading and benchmarks: records in, records out, by the field
// tables' XML names; and synthetic tables for load.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/fields.h"
#include "netconf/records.h"
#include "switch-sim/datastore.h"

namespace qos::switchsim {

// An ARP entry with the leaves of both table layouts.
struct ArpEntry {
  std::string ip_addr, mac_addr, style_type, if_name, slot_id, work_if_name, vrf_name;
  static constexpr auto fields() {
    using T = ArpEntry;
    return std::tuple{Field("IpAddr", "ipAddr", &T::ip_addr),
                      Field("MacAddr", "macAddr", &T::mac_addr),
                      Field("StyleType", "styleType", &T::style_type),
                      Field("IfName", "ifName", &T::if_name),
                      Field("SlotId", "slotId", &T::slot_id),
                      Field("WorkIfName", "work-if-name", &T::work_if_name),
                      Field("VrfName", "vrfName", &T::vrf_name)};
  }
};

inline constexpr std::string_view kRateLimitsPath = "qos/qosIfQoss/qosIfLrs/qosIfLr";
inline constexpr std::string_view kDsTrustsPath = "qos/qosIfQoss/qosIfTrustUps/qosIfTrustUp";
inline constexpr std::string_view kGlobalPoliciesPath =
    "qos/qosGlobalCfgs/qosGlobalPolicyApplys/qosGlobalPolicyApply";
inline constexpr std::string_view kArpPath = "arp/arpTables/arpTable";
inline constexpr std::string_view kMacPath = "mac/vlanFdbDynamics/vlanFdbDynamic";
std::string AclRules4Path(std::string_view group);  // acl/aclGroups/aclGroup[aclNumOrName=G]/...
std::string AclRules6Path(std::string_view group);

// Leaves with text, in field order; empty text and "" wire keys are left out.
template <Record T>
Leaves ToLeaves(const T& rec) {
  Leaves out;
  ForEachField(rec, [&](const auto& desc, const auto& v) {
    if (desc.key.empty()) return;
    using M = std::remove_cvref_t<decltype(v)>;
    if constexpr (std::is_same_v<M, bool>) {
      out.emplace_back(desc.key, v ? "true" : "false");
    } else if constexpr (std::is_integral_v<M>) {
      out.emplace_back(desc.key, std::to_string(v));
    } else if (!v.empty()) {
      out.emplace_back(desc.key, v);
    }
  });
  return out;
}

// Lenient: an unreadable number is 0, a flag is true only for "true"/"1".
template <Record T>
T FromLeaves(const Leaves& leaves) {
  T rec{};
  ForEachField(rec, [&](const auto& desc, auto& v) {
    if (desc.key.empty()) return;
    for (const auto& [name, text] : leaves) {
      if (name != desc.key) continue;
      using M = std::remove_cvref_t<decltype(v)>;
      if constexpr (std::is_same_v<M, bool>) {
        v = text == "true" || text == "1";
      } else if constexpr (std::is_integral_v<M>) {
        std::from_chars(text.data(), text.data() + text.size(), v);
      } else {
        v = text;
      }
    }
  });
  return rec;
}

template <Record T>
std::vector<T> ReadTable(const Datastore& ds, std::string_view path) {
  std::vector<T> out;
  if (auto entries = ds.ReadEntries(path))
    for (const Leaves& l : *entries) out.push_back(FromLeaves<T>(l));
  return out;
}

template <Record T>
std::vector<Leaves> ToEntries(const std::vector<T>& rows) {
  std::vector<Leaves> entries;
  entries.reserve(rows.size());
  for (const T& r : rows) entries.push_back(ToLeaves(r));
  return entries;
}

template <Record T>
Result<void> WriteTable(Datastore& ds, std::string_view path, const std::vector<T>& rows) {
  return ds.WriteEntries(path, ToEntries(rows));
}

// Adds rows after those already there, without looking for duplicates (bulk loading).
template <Record T>
Result<void> AppendTable(Datastore& ds, std::string_view path, const std::vector<T>& rows) {
  return ds.AppendEntries(path, ToEntries(rows));
}

// A module's tree as the <data> of a reply carries it: flat, or laid out as a
// switch lays it out, an element a line, two blanks an indent level.
std::string ModuleText(const Datastore& ds, std::string_view module, bool indented);

// systemInfo/productVer; an empty version leaves productVer out.
void SetProductVer(Datastore& ds, std::string_view version);
std::string ProductVer(const Datastore& ds);

// Appends n synthetic entries: ARP entries 11.x.y.z on Vlanif10 learnt on
// 10GE1/0/1..48, and MAC entries with the same MAC addresses.
void GenerateArp(Datastore& ds, size_t n);
void GenerateMac(Datastore& ds, size_t n);
// The text of module "arp" or "mac" holding only those n entries, as
// ModuleText lays it out: a reply for decoders and transfers to chew on.
std::string GeneratedModuleText(std::string_view module, size_t n, bool indented);

// Addresses for synthetic entries, distinct for distinct numbers.
// The dotted quad of an IPv4 address held in 32 bits (0x0b000102 -> 11.0.1.2).
std::string Ipv4Text(uint32_t addr);
// "pppp-hhhh-llll": the prefix, then the number's high and low 16 bits, in hex.
std::string NumberedMac(uint16_t prefix, uint32_t n);

}  // namespace qos::switchsim
