// QoS configuration operations: interface rate limits, DS trust and global
// traffic-policy applications, all in the running datastore.
#include "netconf/manager.h"
#include "netconf/op_results.h"
#include "netconf/payload.h"

namespace qos {

// The filter, the reader and the result function must agree on one table. DataReply::Entries takes
// what the reader gathered only if record type and path match; otherwise it parses the content
// again, costing a second pass.
Result<std::vector<InterfaceDs>> NetconfManager::GetInterfaceDsLevel() {
  return GetInterfaceDsLevelResult(ReadGetConfig(QosIfTrustUpFilter(), InterfaceDsLevelReader()));
}

// The whole list goes out as one edit-config, so a single outcome stands for every entry in idata.
Result<void> NetconfManager::SetInterfacesDsLevel(const std::vector<IfNameDsConfig>& idata) {
  return SetInterfacesDsLevelResult(EditConfig(QosIfTrustUpEdit(idata)));
}

Result<std::vector<QosIfLr>> NetconfManager::GetInterfacesQosLr() {
  return GetInterfacesQosLrResult(ReadGetConfig(QosIfLrFilter(), InterfacesQosLrReader()));
}

Result<void> NetconfManager::SetInterfacesQosLr(const std::vector<IfNameLimitConfig>& idata) {
  return SetInterfacesQosLrResult(EditConfig(QosIfLrEdit(idata)));
}

Result<std::vector<QosGlobalPolicyApply>> NetconfManager::GetGlobalTrafficPolicy() {
  return GetGlobalTrafficPolicyResult(
      ReadGetConfig(QosGlobalPolicyFilter(), GlobalTrafficPolicyReader()));
}

Result<void> NetconfManager::SetGlobalTrafficPolicy(
    const std::vector<QosGlobalPolicyApply>& policies) {
  return SetGlobalTrafficPolicyResult(EditConfig(QosGlobalPolicyEdit(policies, /*remove=*/false)));
}

Result<void> NetconfManager::RemoveGlobalTrafficPolicy(
    const std::vector<QosGlobalPolicyApply>& policies) {
  // The same builder as for setting, with remove marking the elements nc:operation="remove".
  // Unlike "delete", that operation raises no error for data the device does not hold.
  return RemoveGlobalTrafficPolicyResult(
      EditConfig(QosGlobalPolicyEdit(policies, /*remove=*/true)));
}

}  // namespace qos
