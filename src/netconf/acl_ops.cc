// ACL 3000 operations: read the IPv4 and IPv6 rules, add rules for a list of
// source addresses, remove given rules.
#include "netconf/manager.h"
#include "netconf/op_results.h"
#include "netconf/payload.h"

namespace qos {

// The filter and the reader are a matched IPv4 pair; GetIpv4AclGroupResult turns the outcome of
// the read into what the caller gets.
Result<std::vector<AclRuleAdv4>> NetconfManager::GetIpv4AclGroup() {
  return GetIpv4AclGroupResult(ReadGetConfig(Ipv4AclFilter(), Ipv4AclGroupReader()));
}

Result<std::vector<AclRuleAdv6>> NetconfManager::GetIpv6AclGroup() {
  return GetIpv6AclGroupResult(ReadGetConfig(Ipv6AclFilter(), Ipv6AclGroupReader()));
}

// The whole list goes into one EditConfig call. An empty list is not caught here: the edit is
// still built and sent on to EditConfig.
Result<void> NetconfManager::SetIpv4AclRules(const std::string& acl_num_or_name,
                                             const std::vector<std::string>& ipv4_list) {
  return Ipv4AclEditResult(EditConfig(Ipv4AclAddEdit(acl_num_or_name, ipv4_list)));
}

// Takes full rules, the type GetIpv4AclGroup returns, where adding takes address strings. Both
// edits share Ipv4AclEditResult, so their outcomes are converted alike.
Result<void> NetconfManager::RemoveIpv4AclRules(const std::string& acl_num_or_name,
                                                const std::vector<AclRuleAdv4>& ipv4_list) {
  return Ipv4AclEditResult(EditConfig(Ipv4AclRemoveEdit(acl_num_or_name, ipv4_list)));
}

Result<void> NetconfManager::SetIpv6AclRules(const std::string& acl_num_or_name,
                                             const std::vector<std::string>& ipv6_list) {
  return Ipv6AclEditResult(EditConfig(Ipv6AclAddEdit(acl_num_or_name, ipv6_list)));
}

// Needs AclRuleAdv6 values, as GetIpv6AclGroup returns them, not the strings given to
// SetIpv6AclRules.
Result<void> NetconfManager::RemoveIpv6AclRules(const std::string& acl_num_or_name,
                                                const std::vector<AclRuleAdv6>& ipv6_list) {
  return Ipv6AclEditResult(EditConfig(Ipv6AclRemoveEdit(acl_num_or_name, ipv6_list)));
}

}  // namespace qos
