// ACL 3000 operations: read the IPv4 and IPv6 rules, add rules for a list of
// source addresses, remove given rules.
#include "netconf/manager.h"
#include "netconf/op_results.h"
#include "netconf/payload.h"

namespace qos {

Result<std::vector<AclRuleAdv4>> NetconfManager::GetIpv4AclGroup() {
  return GetIpv4AclGroupResult(GetConfig(Ipv4AclFilter()));
}

Result<std::vector<AclRuleAdv6>> NetconfManager::GetIpv6AclGroup() {
  return GetIpv6AclGroupResult(GetConfig(Ipv6AclFilter()));
}

Result<void> NetconfManager::SetIpv4AclRules(const std::string& aclNumOrName,
                                             const std::vector<std::string>& ipv4List) {
  return Ipv4AclEditResult(EditConfig(Ipv4AclAddEdit(aclNumOrName, ipv4List)));
}

Result<void> NetconfManager::RemoveIpv4AclRules(const std::string& aclNumOrName,
                                                const std::vector<AclRuleAdv4>& ipv4List) {
  return Ipv4AclEditResult(EditConfig(Ipv4AclRemoveEdit(aclNumOrName, ipv4List)));
}

Result<void> NetconfManager::SetIpv6AclRules(const std::string& aclNumOrName,
                                             const std::vector<std::string>& ipv6List) {
  return Ipv6AclEditResult(EditConfig(Ipv6AclAddEdit(aclNumOrName, ipv6List)));
}

Result<void> NetconfManager::RemoveIpv6AclRules(const std::string& aclNumOrName,
                                                const std::vector<AclRuleAdv6>& ipv6List) {
  return Ipv6AclEditResult(EditConfig(Ipv6AclRemoveEdit(aclNumOrName, ipv6List)));
}

}  // namespace qos
