// Device records read from and written to the switches. Field tables give the
// XML element names (local names; namespaces are not compared on read).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/fields.h"

namespace qos {

// huawei-qos
struct InterfaceDs {
  std::string IfName;
  std::string DsName;
  static constexpr auto fields() {
    return std::tuple{Field("IfName", "ifName", &InterfaceDs::IfName),
                      Field("DsName", "dsName", &InterfaceDs::DsName)};
  }
};

struct QosIfLr {
  std::string IfName;
  int64_t Cir = 0;
  static constexpr auto fields() {
    return std::tuple{Field("IfName", "ifName", &QosIfLr::IfName),
                      Field("Cir", "cir", &QosIfLr::Cir)};
  }
};

struct QosGlobalPolicyApply {
  std::string PolicyName;
  std::string Direction;
  static constexpr auto fields() {
    return std::tuple{Field("PolicyName", "policyName", &QosGlobalPolicyApply::PolicyName),
                      Field("Direction", "direction", &QosGlobalPolicyApply::Direction)};
  }
};

struct IfNameLimitConfig {
  std::string IfName;
  int64_t CirKbps = 0;
  static constexpr auto fields() {
    return std::tuple{Field("IfName", "ifName", &IfNameLimitConfig::IfName),
                      Field("CirKbps", "cir", &IfNameLimitConfig::CirKbps)};
  }
};

struct IfNameDsConfig {
  std::string IfName;
  std::string DsName;
  static constexpr auto fields() {
    return std::tuple{Field("IfName", "ifName", &IfNameDsConfig::IfName),
                      Field("DsName", "dsName", &IfNameDsConfig::DsName)};
  }
};

// huawei-arp
struct ArpTable {
  std::string IpAddr;
  std::string MacAddr;
  std::string StyleType;
  std::string IfName;
  std::string SlotId;
  std::string WorkIfName;
  static constexpr auto fields() {
    using T = ArpTable;
    return std::tuple{Field("IpAddr", "ipAddr", &T::IpAddr),
                      Field("MacAddr", "macAddr", &T::MacAddr),
                      Field("StyleType", "styleType", &T::StyleType),
                      Field("IfName", "ifName", &T::IfName),
                      Field("SlotId", "slotId", &T::SlotId),
                      Field("WorkIfName", "work-if-name", &T::WorkIfName)};
  }
};

struct ArpTable6850 {
  std::string IpAddr;
  std::string VrfName;
  std::string MacAddr;
  std::string StyleType;
  std::string IfName;
  static constexpr auto fields() {
    using T = ArpTable6850;
    return std::tuple{
        Field("IpAddr", "ipAddr", &T::IpAddr), Field("VrfName", "vrfName", &T::VrfName),
        Field("MacAddr", "macAddr", &T::MacAddr), Field("StyleType", "styleType", &T::StyleType),
        Field("IfName", "ifName", &T::IfName)};
  }
};

// huawei-mac
struct MacAddressTable {
  std::string SlotId;
  std::string VlanId;
  std::string MacAddress;
  std::string MacType;
  std::string OutIfName;
  std::string LearnedPeriod;
  static constexpr auto fields() {
    using T = MacAddressTable;
    return std::tuple{Field("SlotId", "slotId", &T::SlotId),
                      Field("VlanId", "vlanId", &T::VlanId),
                      Field("MacAddress", "macAddress", &T::MacAddress),
                      Field("MacType", "macType", &T::MacType),
                      Field("OutIfName", "outIfName", &T::OutIfName),
                      Field("LearnedPeriod", "learnedPeriod", &T::LearnedPeriod)};
  }
};

// huawei-acl
struct AclRuleAdv4 {
  std::string AclRuleName;
  int64_t AclRuleID = 0;
  std::string AclAction;
  bool AclLogFlag = false;
  int64_t AclProtocol = 0;
  std::string AclSourceIp;
  std::string AclSrcWild;
  std::string AclDestIp;
  std::string AclDestWild;
  std::string VrfName;
  bool AclTtlExpired = false;
  bool AclProtocolZero = false;
  static constexpr auto fields() {
    using T = AclRuleAdv4;
    return std::tuple{Field("AclRuleName", "aclRuleName", &T::AclRuleName),
                      Field("AclRuleID", "aclRuleID", &T::AclRuleID),
                      Field("AclAction", "aclAction", &T::AclAction),
                      Field("AclLogFlag", "aclLogFlag", &T::AclLogFlag),
                      Field("AclProtocol", "aclProtocol", &T::AclProtocol),
                      Field("AclSourceIp", "aclSourceIp", &T::AclSourceIp),
                      Field("AclSrcWild", "aclSrcWild", &T::AclSrcWild),
                      Field("AclDestIp", "aclDestIp", &T::AclDestIp),
                      Field("AclDestWild", "aclDestWild", &T::AclDestWild),
                      Field("VrfName", "vrfName", &T::VrfName),
                      Field("AclTtlExpired", "aclTtlExpired", &T::AclTtlExpired),
                      Field("AclProtocolZero", "aclProtocolZero", &T::AclProtocolZero)};
  }
};

struct AclRuleAdv6 {
  std::string AclRuleName;
  int64_t AclRuleID = 0;
  std::string AclAction;
  bool AclLogFlag = false;
  int64_t AclProtocol = 0;
  std::string AclSourceIp;
  std::string AclSrcWild;
  std::string VrfName;
  // Declared but never filled from replies and never read.
  std::string AclSrcMaskMode;
  std::string AclDestMaskMode;
  bool AclHoPort = false;
  // The last three have no wire key (""): reply reading skips them.
  static constexpr auto fields() {
    using T = AclRuleAdv6;
    return std::tuple{Field("AclRuleName", "aclRuleName", &T::AclRuleName),
                      Field("AclRuleID", "aclRuleID", &T::AclRuleID),
                      Field("AclAction", "aclAction", &T::AclAction),
                      Field("AclLogFlag", "aclLogFlag", &T::AclLogFlag),
                      Field("AclProtocol", "aclProtocol", &T::AclProtocol),
                      Field("AclSourceIp", "aclSourceIp", &T::AclSourceIp),
                      Field("AclSrcWild", "aclSrcWild", &T::AclSrcWild),
                      Field("VrfName", "vrfName", &T::VrfName),
                      Field("AclSrcMaskMode", "", &T::AclSrcMaskMode),
                      Field("AclDestMaskMode", "", &T::AclDestMaskMode),
                      Field("AclHoPort", "", &T::AclHoPort)};
  }
};

}  // namespace qos
