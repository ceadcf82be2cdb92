// The XML text of the filters and edit contents that the device operations
// send. Element names, nesting and leaf order are fixed per operation; every
// value put into a payload is escaped as character data. The top element
// declares its module namespace; a removed element declares the prefix "nc"
// for the NETCONF base namespace and carries nc:operation="remove".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "netconf/records.h"

namespace qos {

// Escapes text as XML character data: & < > " ' become entities, CR becomes
// &#xD; (so it survives line-end normalisation), and what XML cannot carry
// (other control characters, invalid UTF-8) becomes U+FFFD.
std::string XmlEscape(std::string_view text);

// huawei-qos filters (get-config) and edits.
std::string QosIfTrustUpFilter();
std::string QosIfLrFilter();
std::string QosGlobalPolicyFilter();
std::string QosIfTrustUpEdit(const std::vector<IfNameDsConfig>& idata);
std::string QosIfLrEdit(const std::vector<IfNameLimitConfig>& idata);
std::string QosGlobalPolicyEdit(const std::vector<QosGlobalPolicyApply>& policies, bool remove);

// huawei-arp and huawei-mac filters (get). An empty value selects every entry.
std::string ArpTableFilter(std::string_view ip_addr);
std::string ArpTable6850Filter(std::string_view ip_addr);
std::string MacTableFilter(std::string_view mac_address);

// huawei-acl: the filters select ACL 3000 (get-config); the adds number their
// rules from 1 in list order; removals name the given rules and send the
// fixed leaves of an added rule for the rest.
std::string Ipv4AclFilter();
std::string Ipv6AclFilter();
std::string Ipv4AclAddEdit(std::string_view acl_num_or_name,
                           const std::vector<std::string>& ipv4_list);
std::string Ipv4AclRemoveEdit(std::string_view acl_num_or_name,
                              const std::vector<AclRuleAdv4>& rules);
std::string Ipv6AclAddEdit(std::string_view acl_num_or_name,
                           const std::vector<std::string>& ipv6_list);
std::string Ipv6AclRemoveEdit(std::string_view acl_num_or_name,
                              const std::vector<AclRuleAdv6>& rules);

}  // namespace qos
