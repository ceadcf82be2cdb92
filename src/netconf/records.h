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
  std::string if_name;
  std::string ds_name;
  // Each entry ties a member to its XML child by the second string. ReadEntry looks children up by
  // that name, so the order here need not follow the document, but two fields with the same key
  // would leave the second one unread.
  static constexpr auto fields() {
    return std::tuple{Field("IfName", "ifName", &InterfaceDs::if_name),
                      Field("DsName", "dsName", &InterfaceDs::ds_name)};
  }
};

// One entry of the qosIfLrs list as read back; IfNameLimitConfig is its counterpart for writing.
struct QosIfLr {
  std::string if_name;
  // A reply entry without a cir child keeps this 0, because ReadEntry only touches members whose
  // child turns up.
  int64_t cir = 0;
  static constexpr auto fields() {
    return std::tuple{Field("IfName", "ifName", &QosIfLr::if_name),
                      Field("Cir", "cir", &QosIfLr::cir)};
  }
};

// Serves both directions: read from replies, and passed to QosGlobalPolicyEdit to add or remove an
// application.
struct QosGlobalPolicyApply {
  std::string policy_name;
  std::string direction;
  static constexpr auto fields() {
    return std::tuple{Field("PolicyName", "policyName", &QosGlobalPolicyApply::policy_name),
                      Field("Direction", "direction", &QosGlobalPolicyApply::direction)};
  }
};

// QosIfLrEdit writes cir_kbps as decimal text into the same cir leaf that QosIfLr reads, so 1000
// here goes out as "1000".
struct IfNameLimitConfig {
  std::string if_name;
  int64_t cir_kbps = 0;
  static constexpr auto fields() {
    return std::tuple{Field("IfName", "ifName", &IfNameLimitConfig::if_name),
                      Field("CirKbps", "cir", &IfNameLimitConfig::cir_kbps)};
  }
};

// A trust setting to write: the same leaves as the one read back.
using IfNameDsConfig = InterfaceDs;

// huawei-arp
struct ArpTable {
  std::string ip_addr;
  std::string mac_addr;
  std::string style_type;
  std::string if_name;
  // Kept as text like the other members, so no value in an entry can fail the read as a number
  // would.
  std::string slot_id;
  std::string work_if_name;
  static constexpr auto fields() {
    using T = ArpTable;
    // The keys must match the leaves that ArpTableFilter requests. The last one is spelled with
    // hyphens on the wire, unlike its neighbours.
    return std::tuple{Field("IpAddr", "ipAddr", &T::ip_addr),
                      Field("MacAddr", "macAddr", &T::mac_addr),
                      Field("StyleType", "styleType", &T::style_type),
                      Field("IfName", "ifName", &T::if_name),
                      Field("SlotId", "slotId", &T::slot_id),
                      Field("WorkIfName", "work-if-name", &T::work_if_name)};
  }
};

// The counterpart of ArpTable for ArpTable6850Filter: it has a vrfName, but no slot or
// work-if-name.
struct ArpTable6850 {
  std::string ip_addr;
  std::string vrf_name;
  std::string mac_addr;
  std::string style_type;
  std::string if_name;
  static constexpr auto fields() {
    using T = ArpTable6850;
    return std::tuple{
        Field("IpAddr", "ipAddr", &T::ip_addr), Field("VrfName", "vrfName", &T::vrf_name),
        Field("MacAddr", "macAddr", &T::mac_addr), Field("StyleType", "styleType", &T::style_type),
        Field("IfName", "ifName", &T::if_name)};
  }
};

// huawei-mac
struct MacAddressTable {
  // Slot, VLAN and learned period stay text: they are passed on exactly as the device wrote them,
  // and a non-numeric value does not fail the read.
  std::string slot_id;
  std::string vlan_id;
  std::string mac_address;
  std::string mac_type;
  std::string out_if_name;
  std::string learned_period;
  static constexpr auto fields() {
    using T = MacAddressTable;
    // Matches the leaves of MacTableFilter; a key changed on one side only would leave its member
    // empty without an error.
    return std::tuple{Field("SlotId", "slotId", &T::slot_id),
                      Field("VlanId", "vlanId", &T::vlan_id),
                      Field("MacAddress", "macAddress", &T::mac_address),
                      Field("MacType", "macType", &T::mac_type),
                      Field("OutIfName", "outIfName", &T::out_if_name),
                      Field("LearnedPeriod", "learnedPeriod", &T::learned_period)};
  }
};

// huawei-acl
struct AclRuleAdv4 {
  // Name, ID and source address are the members AclRemoveEdit sends back to the device; it fills
  // the other leaves with constants, whatever this record holds.
  std::string acl_rule_name;
  // Numbers and flags are parsed strictly: an aclRuleID of "abc" or an aclLogFlag of "yes" fails
  // the whole read, not just this rule. A blank or missing leaf gives 0 or false.
  int64_t acl_rule_id = 0;
  std::string acl_action;
  bool acl_log_flag = false;
  int64_t acl_protocol = 0;
  std::string acl_source_ip;
  std::string acl_src_wild;
  std::string acl_dest_ip;
  std::string acl_dest_wild;
  std::string vrf_name;
  bool acl_ttl_expired = false;
  bool acl_protocol_zero = false;
  static constexpr auto fields() {
    using T = AclRuleAdv4;
    // The C++ type of each member picks the parser in ReadValue, so changing a member's type also
    // changes which replies are accepted.
    return std::tuple{Field("AclRuleName", "aclRuleName", &T::acl_rule_name),
                      Field("AclRuleID", "aclRuleID", &T::acl_rule_id),
                      Field("AclAction", "aclAction", &T::acl_action),
                      Field("AclLogFlag", "aclLogFlag", &T::acl_log_flag),
                      Field("AclProtocol", "aclProtocol", &T::acl_protocol),
                      Field("AclSourceIp", "aclSourceIp", &T::acl_source_ip),
                      Field("AclSrcWild", "aclSrcWild", &T::acl_src_wild),
                      Field("AclDestIp", "aclDestIp", &T::acl_dest_ip),
                      Field("AclDestWild", "aclDestWild", &T::acl_dest_wild),
                      Field("VrfName", "vrfName", &T::vrf_name),
                      Field("AclTtlExpired", "aclTtlExpired", &T::acl_ttl_expired),
                      Field("AclProtocolZero", "aclProtocolZero", &T::acl_protocol_zero)};
  }
};

// Has no destination address, since the IPv6 payloads carry none. AclRemoveEdit needs
// acl_rule_name, acl_rule_id and acl_source_ip to keep the same names as in AclRuleAdv4.
struct AclRuleAdv6 {
  std::string acl_rule_name;
  int64_t acl_rule_id = 0;
  std::string acl_action;
  bool acl_log_flag = false;
  int64_t acl_protocol = 0;
  std::string acl_source_ip;
  std::string acl_src_wild;
  std::string vrf_name;
  // Declared but never filled from replies and never read.
  std::string acl_src_mask_mode;
  std::string acl_dest_mask_mode;
  bool acl_ho_port = false;
  // The last three have no wire key (""): reply reading skips them.
  static constexpr auto fields() {
    using T = AclRuleAdv6;
    // SplitKey turns an empty key into an empty first step, which ReadEntry passes over before
    // comparing names. Such fields still hold a place in the tuple, so the index into KeyPaths
    // stays aligned with the members.
    return std::tuple{Field("AclRuleName", "aclRuleName", &T::acl_rule_name),
                      Field("AclRuleID", "aclRuleID", &T::acl_rule_id),
                      Field("AclAction", "aclAction", &T::acl_action),
                      Field("AclLogFlag", "aclLogFlag", &T::acl_log_flag),
                      Field("AclProtocol", "aclProtocol", &T::acl_protocol),
                      Field("AclSourceIp", "aclSourceIp", &T::acl_source_ip),
                      Field("AclSrcWild", "aclSrcWild", &T::acl_src_wild),
                      Field("VrfName", "vrfName", &T::vrf_name),
                      Field("AclSrcMaskMode", "", &T::acl_src_mask_mode),
                      Field("AclDestMaskMode", "", &T::acl_dest_mask_mode),
                      Field("AclHoPort", "", &T::acl_ho_port)};
  }
};

}  // namespace qos
