// QosTask: the one object whose operations are the five task bodies. One
// instance lives for the whole process and is shared by every firing.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "config/config.h"
#include "netconf/manager.h"

namespace qos {

// The in-memory record of one switch for the IP-MAC collector.
struct Switch {
  std::string Swip;
  std::string SwitchType;  // "core", "access" or ""
  std::string SwitchName;
  std::vector<InterfaceWithDs> Interfaces;
  static constexpr auto fields() {
    return std::tuple{Field("Swip", "swip", &Switch::Swip),
                      Field("SwitchType", "switch_type", &Switch::SwitchType),
                      Field("SwitchName", "switch_name", &Switch::SwitchName),
                      Field("Interfaces", "interfaces", &Switch::Interfaces)};
  }
};

// The selected core switch of the rate-limit task; only ever logged.
struct KgSwitchQosLimit {
  std::string KgGroup;
  std::string SwitchName;
  int64_t SwitchType = 0;
  std::string SwitchIP;
  double HighGb = 0;
  std::vector<std::string> UplinkPorts;
  static constexpr auto fields() {
    using T = KgSwitchQosLimit;
    return std::tuple{Field("KgGroup", "kg_group", &T::KgGroup),
                      Field("SwitchName", "switch_name", &T::SwitchName),
                      Field("SwitchType", "switch_type", &T::SwitchType),
                      Field("SwitchIP", "switch_IP", &T::SwitchIP), Field("HighGb", "high_gb", &T::HighGb),
                      Field("UplinkPorts", "uplink_ports", &T::UplinkPorts)};
  }
};

class QosTask {
 public:
  // NewQosTask: cfg must outlive the task (it lives for the process).
  QosTask(const Config& cfg, Context ctx) : Cfg(cfg), Ctx(std::move(ctx)) {}

  const Config& Cfg;
  const Context Ctx;  // the application context; ends when the agent stops

  // Opens a session to swip with the configured port and credentials; the
  // error of NewNetconfManager comes back unchanged.
  Result<std::unique_ptr<NetconfManager>> initNetconfManager(const std::string& swip) const;

  // The five task bodies; each returns an error, or nullopt.
  MaybeError SetQosLimitTask(const Context& timeOutCtx, int64_t taskDelay);
  MaybeError SetQosDsQueue(const Context& timeoutCtx);
  MaybeError GetIpMacInfo(const Context& timeOutCtx);
  MaybeError SetGlobalPolicy(const Context& timeoutCtx);
  MaybeError SetQosBurstIp(const Context& timeoutCtx);

  // Steps of the bodies.
  MaybeError processSwitchQosQueue(const Context& timeOutCtx, const std::string& kgName,
                                   const KgInterfaceSwitchInfo& sw);
  MaybeError handleSingleCoreArchitecture(const Context& timeOutCtx, const Switch& sw,
                                          const std::string& kgName);
  MaybeError handleDualCoreArchitecture(const Context& timeOutCtx, const std::vector<Switch>& switches,
                                        const std::string& kgName);
  Result<std::vector<MacAddressTable>> getMacAddressTable(const std::string& kgName, const Switch& sw);
  struct AclRules {
    std::vector<AclRuleAdv4> ipv4Rules;
    std::vector<AclRuleAdv6> ipv6Rules;
  };
  Result<AclRules> getIpv4AndIpv6(const std::string& kgName, const std::string& swip);
  MaybeError setIpv4AndIpv6(const std::string& kgName, const std::string& swip,
                            const std::vector<std::string>& ipv4List,
                            const std::vector<std::string>& ipv6List,
                            const std::vector<AclRuleAdv4>& ipv4ToDelete,
                            const std::vector<AclRuleAdv6>& ipv6ToDelete);
  MaybeError setInterfaceQosLr(const std::string& kgName, const std::string& swip,
                               const std::vector<BurstWithUplinkPort>& ports);
  Result<std::vector<QosGlobalPolicyApply>> getGlobalTrafficPolicy(const std::string& kgName,
                                                                   const std::string& swip);
  MaybeError setGlobalTrafficPolicy(const std::string& kgName, const std::string& swip,
                                    const std::vector<QosGlobalPolicyApply>& policies,
                                    const std::vector<QosGlobalPolicyApply>& undoPolicies);

  // The pending delayed lowering of the rate-limit task (its timer), or none.
  // Guarded by limitMu; never held while waiting or on the network.
  Mutex limitMu;
  std::optional<Context> limitTimer GUARDED_BY(limitMu);

  // Test seam: NETCONF options beyond the configuration (time-outs).
  NetconfOptions netconfOptions() const;
};

}  // namespace qos
