// The central server's request and answer records, and its endpoint paths.
// Field tables give the JSON keys; members encode in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/fields.h"

namespace qos {

// Declared inline so that all files including this header share one definition. Each path starts
// at the slash; scheme and host have to be put in front of it elsewhere.
inline constexpr const char* kPathGetHighGb = "/velmark/get_high_gb";
inline constexpr const char* kPathGetInterfaceDs = "/velmark/get_interface_ds";
inline constexpr const char* kPathReportSwitchInterfaceInfo =
    "/velmark/report/switch_interface_info";
inline constexpr const char* kPathGetBusinessBurstIp = "/velmark/get_business_burst_ip";
inline constexpr const char* kPathGetUplinkPortBurstStatus =
    "/velmark/get_uplink_port_burst_status";

struct GetIpMacInfoReq {
  std::string kg_group;
  // The second string of each Field is the key in the JSON text. FieldIndex builds its key array
  // from this table at compile time, so fields() must stay constexpr. A decoded record can have at
  // most 64 entries, since DecodeRecord marks the keys it has seen in a 64-bit mask.
  static constexpr auto fields() {
    return std::tuple{Field("KgGroup", "kg_group", &GetIpMacInfoReq::kg_group)};
  }
};

struct KgSwitchInfo {
  std::string kg_group;
  std::string switch_name;
  // The initial 0 matters: a missing key or a null leaves the member as it was. Numbers are read
  // through a double, so 3 and 3.0 both give 3, while 2.5 is an error.
  int64_t switch_type = 0;
  // The key is "switch_IP" and keys are matched exactly: "switch_ip" in the text would be skipped
  // as unknown and leave this empty.
  std::string switch_ip;
  double high_gb = 0;
  std::vector<std::string> uplink_ports;
  static constexpr auto fields() {
    using T = KgSwitchInfo;
    // Table order also ranks decoding errors: when switch_type (index 2) and high_gb (index 4) are
    // both bad, the error kept names switch_type, whichever comes first in the text.
    return std::tuple{Field("KgGroup", "kg_group", &T::kg_group),
                      Field("SwitchName", "switch_name", &T::switch_name),
                      Field("SwitchType", "switch_type", &T::switch_type),
                      Field("SwitchIP", "switch_IP", &T::switch_ip),
                      Field("HighGb", "high_gb", &T::high_gb),
                      Field("UplinkPorts", "uplink_ports", &T::uplink_ports)};
  }
};

struct InterfaceWithDs {
  std::string name;
  std::string ds;
  static constexpr auto fields() {
    return std::tuple{Field("Name", "name", &InterfaceWithDs::name),
                      Field("Ds", "ds", &InterfaceWithDs::ds)};
  }
};

struct KgInterfaceSwitchInfo {
  std::string swip;
  std::string switch_name;
  // A bare 1 here is a type error, "cannot decode JSON number into string at ...".
  std::string switch_type;  // a string here, unlike the other records
  std::vector<InterfaceWithDs> interfaces;
  static constexpr auto fields() {
    using T = KgInterfaceSwitchInfo;
    return std::tuple{Field("Swip", "swip", &T::swip),
                      Field("SwitchName", "switch_name", &T::switch_name),
                      Field("SwitchType", "switch_type", &T::switch_type),
                      Field("Interfaces", "interfaces", &T::interfaces)};
  }
};

struct KgInterfaceResp {
  std::string kg_group;
  // An error path grows from the inside out: a bad ds gives ".ds", then "[0].ds",
  // ".interfaces[0].ds" and at last ".switches[0].interfaces[0].ds".
  std::vector<KgInterfaceSwitchInfo> switches;
  static constexpr auto fields() {
    return std::tuple{Field("KgGroup", "kg_group", &KgInterfaceResp::kg_group),
                      Field("Switches", "switches", &KgInterfaceResp::switches)};
  }
};

struct BurstIpResp {
  std::string kg_group;
  std::string switch_name;
  int64_t switch_type = 0;
  std::string switch_ip;
  // After an error in ip (index 4), an ipv6 (index 5) later in the text is only checked, not
  // stored; one that came earlier is already filled in. A record decoded with an error can thus be
  // partly filled.
  std::vector<std::string> ip;
  std::vector<std::string> ipv6;
  static constexpr auto fields() {
    using T = BurstIpResp;
    return std::tuple{Field("KgGroup", "kg_group", &T::kg_group),
                      Field("SwitchName", "switch_name", &T::switch_name),
                      Field("SwitchType", "switch_type", &T::switch_type),
                      Field("SwitchIP", "switch_IP", &T::switch_ip),
                      Field("Ip", "ip", &T::ip),
                      Field("Ipv6", "ipv6", &T::ipv6)};
  }
};

struct BurstWithUplinkPort {
  std::string uplink_port;
  std::string status;
  double bandwidth = 0;
  static constexpr auto fields() {
    using T = BurstWithUplinkPort;
    return std::tuple{Field("UplinkPort", "uplink_port", &T::uplink_port),
                      Field("Status", "status", &T::status),
                      Field("Bandwidth", "bandwidth", &T::bandwidth)};
  }
};

struct BurstWithUplinkPortResp {
  std::string kg_group;
  std::string switch_name;
  int64_t switch_type = 0;
  std::string switch_ip;
  // Replaced only when each element decodes: one bad port leaves the whole list as it was.
  std::vector<BurstWithUplinkPort> ports;
  static constexpr auto fields() {
    using T = BurstWithUplinkPortResp;
    return std::tuple{Field("KgGroup", "kg_group", &T::kg_group),
                      Field("SwitchName", "switch_name", &T::switch_name),
                      Field("SwitchType", "switch_type", &T::switch_type),
                      Field("SwitchIP", "switch_IP", &T::switch_ip),
                      Field("Ports", "ports", &T::ports)};
  }
};

struct IpMacInfo {
  std::string ip;
  std::string mac;
  std::string if_name;
  static constexpr auto fields() {
    return std::tuple{Field("Ip", "ip", &IpMacInfo::ip), Field("Mac", "mac", &IpMacInfo::mac),
                      Field("IfName", "ifName", &IpMacInfo::if_name)};
  }
};

struct SwitchMac {
  std::string swip;
  std::string switch_type;
  std::string switch_name;
  // nullopt ("never set") encodes as null; an empty vector as [].
  std::optional<std::vector<IpMacInfo>> interfaces;
  // The type stands before the name here, the reverse of KgInterfaceSwitchInfo; swapping entries
  // changes the encoded text.
  static constexpr auto fields() {
    using T = SwitchMac;
    return std::tuple{Field("Swip", "swip", &T::swip),
                      Field("SwitchType", "switch_type", &T::switch_type),
                      Field("SwitchName", "switch_name", &T::switch_name),
                      Field("Interfaces", "interfaces", &T::interfaces)};
  }
};

struct PostIpMac {
  std::string kg_group;
  std::vector<SwitchMac> switches;
  static constexpr auto fields() {
    return std::tuple{Field("KgGroup", "kg_group", &PostIpMac::kg_group),
                      Field("Switches", "switches", &PostIpMac::switches)};
  }
};

// The in-memory record of one switch for the IP-MAC collector.
struct Switch {
  std::string swip;
  std::string switch_type;  // "core", "access" or ""
  std::string switch_name;
  // A plain vector has no unset state, unlike the optional in SwitchMac: null and [] both decode
  // to an empty list.
  std::vector<InterfaceWithDs> interfaces;
  static constexpr auto fields() {
    return std::tuple{Field("Swip", "swip", &Switch::swip),
                      Field("SwitchType", "switch_type", &Switch::switch_type),
                      Field("SwitchName", "switch_name", &Switch::switch_name),
                      Field("Interfaces", "interfaces", &Switch::interfaces)};
  }
};

}  // namespace qos
