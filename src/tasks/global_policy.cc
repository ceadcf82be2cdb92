// QosGlobalPolicy: sets the uplink ports' rate limits from the server's
// bandwidths and applies or withdraws each port's inbound PBR policies by its
// burst status.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "alert/dingtalk.h"
#include "api/records.h"
#include "base/strf.h"
#include "http/client.h"
#include "log/logger.h"
#include "tasks/policy_logic.h"
#include "tasks/qos_task.h"

namespace qos {
namespace {

constexpr const char* kPolicyTitle = "Qos分时限速任务";

Logger& policyLog() { return WithTask("setGlobalPolicy"); }

}  // namespace

MaybeError QosTask::SetGlobalPolicy(const Context& timeoutCtx) {
  Logger& log = policyLog();
  const std::string& kgName = Cfg.NetConfUserConfig_.KgGroup;
  log.Infof("setGlobalPolicy Task starting for %s", kgName);

  BurstWithUplinkPortResp resp;
  const GetIpMacInfoReq req{kgName};
  if (auto err = DoPOST(Cfg.SwitchQosServer_.Url + kPathGetUplinkPortBurstStatus, req, nullptr,
                        &resp, &timeoutCtx)) {
    log.Errorf("Api Request For velmark/get_uplink_port_burst_status error: %v", *err);
    return Errorf("api Request For velmark/get_uplink_port_burst_status error: %s", err->text());
  }
  log.Infof("SetGlobalPolicy Task Api Request For velmark/get_uplink_port_burst_status %+v", resp);
  if (resp.Ports.empty() || resp.SwitchIP.empty())
    return Errorf("api Request For velmark/get_uplink_port_burst_status is empty, KgGroup:%s",
                  kgName);

  if (auto err = setInterfaceQosLr(resp.KgGroup, resp.SwitchIP, resp.Ports)) return err;
  auto current = getGlobalTrafficPolicy(resp.KgGroup, resp.SwitchIP);
  if (!current) return current.error();
  if (timeoutCtx.done()) return std::nullopt;

  for (const auto& p : *current)
    log.Infof("setGlobalPolicy task get globalPolicy policyName: %s direction: %s", p.PolicyName,
              p.Direction);

  auto decision = handleNeedToSetGlobalPolicy(resp.Ports, *current, log);
  if (!decision) {
    SendDingTalkNotificationFormat(Cfg, kPolicyTitle, "judgeNeedToSetGlobalPolicy", kgName,
                                   resp.SwitchIP, decision.error().text());
    return decision.error();
  }
  if (decision->addPolicies.empty() && decision->undoPolicies.empty()) {
    log.Infof("SetGlobalPolicy task no need to set global traffic policy for %s Swip:%s",
              resp.KgGroup, resp.SwitchIP);
    return std::nullopt;
  }

  log.Infof("setGlobalPolicy task current:%+v", *current);
  log.Infof("setGlobalPolicy task needSetGlobalPolicy:%+v", decision->addPolicies);
  log.Infof("setGlobalPolicy task undoGlobalPolicy:%+v", decision->undoPolicies);
  if (auto err = setGlobalTrafficPolicy(resp.KgGroup, resp.SwitchIP, decision->addPolicies,
                                        decision->undoPolicies)) {
    log.Errorf("setGlobalPolicy has error %v", *err);
    return err;
  }
  if (timeoutCtx.done()) return std::nullopt;
  log.Infof("setGlobalPolicy Task ending for %s", kgName);
  return std::nullopt;
}

MaybeError QosTask::setInterfaceQosLr(const std::string& kgName, const std::string& swip,
                                      const std::vector<BurstWithUplinkPort>& ports) {
  Logger& log = policyLog();
  auto mgr = initNetconfManager(swip);
  if (!mgr) {
    log.Errorf("kgName: %s, initNetconfManager for setInterfaceQosLr failed: %v", kgName,
               mgr.error());
    SendDingTalkNotificationFormat(Cfg, kPolicyTitle, "setInterfaceQosLr Init NetConf", kgName,
                                   swip, mgr.error().text());
    return mgr.error();
  }
  // The manager closes its session when it goes out of scope, on every return.
  NetconfManager& nc = **mgr;

  auto lrs = nc.GetInterfacesQosLR();
  if (!lrs) {
    SendDingTalkNotificationFormat(Cfg, kPolicyTitle, "setInterfaceQosLr task get qosLr", kgName,
                                   swip, lrs.error().text());
    log.Infof("kgName: %s,getInterfacesQosLR %s failed: %s", kgName, swip, lrs.error().text());
    return lrs.error();
  }
  for (const auto& lr : *lrs) log.Infof("setGlobalPolicy task get qosLr %+v", lr);

  // A port without a usable bandwidth keeps its limit: a CIR of 0 would block
  // it. The other ports are written as usual, then the step fails for it.
  std::vector<BurstWithUplinkPort> usable;
  std::copy_if(ports.begin(), ports.end(), std::back_inserter(usable), HasUsableBandwidth);
  const MaybeError refused = RefusedBandwidths(ports);
  const std::vector<IfNameLimitConfig> toSet = QosLrToSet(usable, *lrs);
  if (toSet.empty() && !refused) {
    log.Infof("setGlobalPolicy task no need to SetInterfacesQosLR");
    return std::nullopt;
  }
  if (!toSet.empty()) {
    log.Infof("setGlobalPolicy task setInterfacesQosLR %+v", toSet);
    if (auto r = nc.SetInterfacesQosLR(toSet); !r) {
      SendDingTalkNotificationFormat(Cfg, kPolicyTitle, "setInterfaceQosLr task set qosLr", kgName,
                                     swip, r.error().text());
      return Errorf("设置 QoS LR 失败: %w", r.error());
    }
  }
  if (refused) {
    log.Errorf("kgName: %s,setInterfacesQosLR %s failed: %v", kgName, swip, *refused);
    SendDingTalkNotificationFormat(Cfg, kPolicyTitle, "setInterfaceQosLr task set qosLr", kgName,
                                   swip, refused->text());
    return Errorf("设置 QoS LR 失败: %w", *refused);
  }
  return std::nullopt;
}

Result<std::vector<QosGlobalPolicyApply>> QosTask::getGlobalTrafficPolicy(const std::string& kgName,
                                                                          const std::string& swip) {
  Logger& log = policyLog();
  auto mgr = initNetconfManager(swip);
  if (!mgr) {
    SendDingTalkNotificationFormat(Cfg, kPolicyTitle, "GetSwitchGlobalTrafficPolicy Init NetConf",
                                   kgName, swip, mgr.error().text());
    log.Errorf("kgName: %s ,init NetConf manager %s failed: %s", kgName, swip, mgr.error().text());
    return Fail(
        Errorf("kgName: %s ,init NetConf manager %s failed: %w", kgName, swip, mgr.error()));
  }
  auto policies = (*mgr)->GetGlobalTrafficPolicy();
  if (!policies) {
    SendDingTalkNotificationFormat(Cfg, kPolicyTitle,
                                   "GetGlobalTrafficPolicy getSwitchGlobalTrafficPolicy", kgName,
                                   swip, policies.error().text());
    log.Errorf("kgName: %s,getSwitchGlobalTrafficPolicy %s failed: %s", kgName, swip,
               policies.error().text());
    return Fail(Errorf("kgName: %s,getSwitchGlobalTrafficPolicy %s failed: %w", kgName, swip,
                       policies.error()));
  }
  return std::move(*policies);
}

MaybeError QosTask::setGlobalTrafficPolicy(const std::string& kgName, const std::string& swip,
                                           const std::vector<QosGlobalPolicyApply>& policies,
                                           const std::vector<QosGlobalPolicyApply>& undoPolicies) {
  Logger& log = policyLog();
  auto mgr = initNetconfManager(swip);
  if (!mgr) {
    SendDingTalkNotificationFormat(Cfg, kPolicyTitle, "setGlobalTrafficPolicies Init NetConf",
                                   kgName, swip, mgr.error().text());
    return Errorf("kgName: %s ,init NetConf manager %s failed: %w", kgName, swip, mgr.error());
  }
  NetconfManager& nc = **mgr;

  // Withdraw before apply, both on this one session.
  if (!undoPolicies.empty()) {
    if (auto r = nc.RemoveGlobalTrafficPolicy(undoPolicies); !r) {
      SendDingTalkNotificationFormat(Cfg, kPolicyTitle,
                                     "setGlobalTrafficPolicies task removeGlobalTrafficPolicy",
                                     kgName, swip, r.error().text());
      log.Errorf("kgName: %s,removeGlobalTrafficPolicy %s failed: %v", kgName, swip, r.error());
      return Errorf("kgName: %s,removeGlobalTrafficPolicy %s failed: %w", kgName, swip, r.error());
    }
  }
  if (!policies.empty()) {
    if (auto r = nc.SetGlobalTrafficPolicy(policies); !r) {
      SendDingTalkNotificationFormat(Cfg, kPolicyTitle,
                                     "setGlobalTrafficPolicies task setGlobalTrafficPolicy", kgName,
                                     swip, r.error().text());
      log.Errorf("kgName: %s,setGlobalTrafficPolicy %s failed: %v", kgName, swip, r.error());
      return Errorf("kgName: %s,setGlobalTrafficPolicy %s failed: %w", kgName, swip, r.error());
    }
  }
  // Read back for the log only; what was written is not checked against it.
  auto after = nc.GetGlobalTrafficPolicy();
  if (!after) {
    SendDingTalkNotificationFormat(
        Cfg, kPolicyTitle, "setGlobalTrafficPolicies task getGlobalTrafficPolicy after set policy",
        kgName, swip, after.error().text());
    log.Errorf("kgName: %s,getGlobalTrafficPolicy after set policy %s failed: %v", kgName, swip,
               after.error());
    return Errorf("kgName: %s,getGlobalTrafficPolicy %s failed: %w", kgName, swip, after.error());
  }
  for (const auto& p : *after) log.Infof("setGlobalPolicy task end get check %+v", p);
  return std::nullopt;
}

}  // namespace qos
