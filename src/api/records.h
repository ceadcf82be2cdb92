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

inline constexpr const char* kPathGetHighGb = "/velmark/get_high_gb";
inline constexpr const char* kPathGetInterfaceDs = "/velmark/get_interface_ds";
inline constexpr const char* kPathReportSwitchInterfaceInfo =
    "/velmark/report/switch_interface_info";
inline constexpr const char* kPathGetBusinessBurstIp = "/velmark/get_business_burst_ip";
inline constexpr const char* kPathGetUplinkPortBurstStatus =
    "/velmark/get_uplink_port_burst_status";

struct GetIpMacInfoReq {
  std::string KgGroup;
  static constexpr auto fields() {
    return std::tuple{Field("KgGroup", "kg_group", &GetIpMacInfoReq::KgGroup)};
  }
};

struct KgSwitchInfo {
  std::string KgGroup;
  std::string SwitchName;
  int64_t SwitchType = 0;
  std::string SwitchIP;
  double HighGb = 0;
  std::vector<std::string> UplinkPorts;
  static constexpr auto fields() {
    using T = KgSwitchInfo;
    return std::tuple{Field("KgGroup", "kg_group", &T::KgGroup),
                      Field("SwitchName", "switch_name", &T::SwitchName),
                      Field("SwitchType", "switch_type", &T::SwitchType),
                      Field("SwitchIP", "switch_IP", &T::SwitchIP),
                      Field("HighGb", "high_gb", &T::HighGb),
                      Field("UplinkPorts", "uplink_ports", &T::UplinkPorts)};
  }
};

struct InterfaceWithDs {
  std::string Name;
  std::string Ds;
  static constexpr auto fields() {
    return std::tuple{Field("Name", "name", &InterfaceWithDs::Name),
                      Field("Ds", "ds", &InterfaceWithDs::Ds)};
  }
};

struct KgInterfaceSwitchInfo {
  std::string Swip;
  std::string SwitchName;
  std::string SwitchType;  // a string here, unlike the other records
  std::vector<InterfaceWithDs> Interfaces;
  static constexpr auto fields() {
    using T = KgInterfaceSwitchInfo;
    return std::tuple{Field("Swip", "swip", &T::Swip),
                      Field("SwitchName", "switch_name", &T::SwitchName),
                      Field("SwitchType", "switch_type", &T::SwitchType),
                      Field("Interfaces", "interfaces", &T::Interfaces)};
  }
};

struct KgInterfaceResp {
  std::string KgGroup;
  std::vector<KgInterfaceSwitchInfo> Switches;
  static constexpr auto fields() {
    return std::tuple{Field("KgGroup", "kg_group", &KgInterfaceResp::KgGroup),
                      Field("Switches", "switches", &KgInterfaceResp::Switches)};
  }
};

struct BurstIpResp {
  std::string KgGroup;
  std::string SwitchName;
  int64_t SwitchType = 0;
  std::string SwitchIP;
  std::vector<std::string> Ip;
  std::vector<std::string> Ipv6;
  static constexpr auto fields() {
    using T = BurstIpResp;
    return std::tuple{Field("KgGroup", "kg_group", &T::KgGroup),
                      Field("SwitchName", "switch_name", &T::SwitchName),
                      Field("SwitchType", "switch_type", &T::SwitchType),
                      Field("SwitchIP", "switch_IP", &T::SwitchIP),
                      Field("Ip", "ip", &T::Ip),
                      Field("Ipv6", "ipv6", &T::Ipv6)};
  }
};

struct BurstWithUplinkPort {
  std::string UplinkPort;
  std::string Status;
  double Bandwidth = 0;
  static constexpr auto fields() {
    using T = BurstWithUplinkPort;
    return std::tuple{Field("UplinkPort", "uplink_port", &T::UplinkPort),
                      Field("Status", "status", &T::Status),
                      Field("Bandwidth", "bandwidth", &T::Bandwidth)};
  }
};

struct BurstWithUplinkPortResp {
  std::string KgGroup;
  std::string SwitchName;
  int64_t SwitchType = 0;
  std::string SwitchIP;
  std::vector<BurstWithUplinkPort> Ports;
  static constexpr auto fields() {
    using T = BurstWithUplinkPortResp;
    return std::tuple{Field("KgGroup", "kg_group", &T::KgGroup),
                      Field("SwitchName", "switch_name", &T::SwitchName),
                      Field("SwitchType", "switch_type", &T::SwitchType),
                      Field("SwitchIP", "switch_IP", &T::SwitchIP),
                      Field("Ports", "ports", &T::Ports)};
  }
};

struct IpMacInfo {
  std::string Ip;
  std::string Mac;
  std::string IfName;
  static constexpr auto fields() {
    return std::tuple{Field("Ip", "ip", &IpMacInfo::Ip), Field("Mac", "mac", &IpMacInfo::Mac),
                      Field("IfName", "ifName", &IpMacInfo::IfName)};
  }
};

struct SwitchMac {
  std::string Swip;
  std::string SwitchType;
  std::string SwitchName;
  // nullopt ("never set") encodes as null; an empty vector as [].
  std::optional<std::vector<IpMacInfo>> Interfaces;
  static constexpr auto fields() {
    using T = SwitchMac;
    return std::tuple{Field("Swip", "swip", &T::Swip),
                      Field("SwitchType", "switch_type", &T::SwitchType),
                      Field("SwitchName", "switch_name", &T::SwitchName),
                      Field("Interfaces", "interfaces", &T::Interfaces)};
  }
};

struct PostIpMac {
  std::string KgGroup;
  std::vector<SwitchMac> Switches;
  static constexpr auto fields() {
    return std::tuple{Field("KgGroup", "kg_group", &PostIpMac::KgGroup),
                      Field("Switches", "switches", &PostIpMac::Switches)};
  }
};

}  // namespace qos
