// QosAclIpGroup: keeps ACL 3000 of one switch holding one permit rule per
// burst address that the central server lists.
#include <string>
#include <vector>

#include "alert/dingtalk.h"
#include "api/records.h"
#include "base/strf.h"
#include "http/client.h"
#include "log/logger.h"
#include "tasks/judge_ip.h"
#include "tasks/qos_task.h"

namespace qos {
namespace {

constexpr const char* kBurstIpTitle = "Qos突发IP任务";
constexpr const char* kAclNumber = "3000";

Logger& burstLog() { return WithTask("setQosBurstIp"); }

}  // namespace

MaybeError QosTask::SetQosBurstIp(const Context& timeoutCtx) {
  Logger& log = burstLog();
  const std::string& kgName = Cfg.NetConfUserConfig_.KgGroup;
  log.Infof("SetQosBurstIp Task starting for %s", kgName);

  BurstIpResp resp;
  const GetIpMacInfoReq req{kgName};
  if (auto err = DoPOST(Cfg.SwitchQosServer_.Url + kPathGetBusinessBurstIp, req, nullptr, &resp,
                        &timeoutCtx)) {
    log.Errorf("api request for velmark/get_business_burst_ip error: %v", *err);
    return std::nullopt;
  }
  log.Infof("api request for velmark/get_business_burst_ip resp: %+v", resp);
  if (resp.KgGroup.empty() || resp.SwitchIP.empty()) {
    log.Errorf("api request for velmark/get_business_burst_ip no data, KgGroup:%s", kgName);
    return std::nullopt;
  }

  auto rules = getIpv4AndIpv6(resp.KgGroup, resp.SwitchIP);
  if (!rules) return rules.error();
  if (timeoutCtx.done()) return std::nullopt;

  auto isNeedToSet = JudgeIpv4AndIpv6Rules(resp.Ip, resp.Ipv6, rules->ipv4Rules, rules->ipv6Rules);
  if (!isNeedToSet) {
    log.Errorf("JudgeIpv4AndIpv6Rules error: %v", isNeedToSet.error());
    SendDingTalkNotificationFormat(Cfg, kBurstIpTitle, "JudgeIpv4AndIpv6Rules", kgName,
                                   resp.SwitchIP, isNeedToSet.error().text());
    return isNeedToSet.error();
  }
  if (!*isNeedToSet) {
    log.Infof("no need to SetQosBurstIp");
    log.Infof("setQosBurstIp Task ending for %s", kgName);
    return std::nullopt;
  }

  log.Infof("setQosBurstIp task for ipv4 burstIp addIpv4:%v", resp.Ip);
  log.Infof("setQosBurstIp task for ipv6 burstIp undoIpv4:%+v", rules->ipv4Rules);
  log.Infof("setQosBurstIp task for ipv6 burstIp addIpv6:%v", resp.Ipv6);
  log.Infof("setQosBurstIp task for ipv6 burstIp undoIpv6:%+v", rules->ipv6Rules);
  // A failed write has been logged and alerted by the step; the run itself
  // counts as done, and the next firing finds the difference again.
  if (setIpv4AndIpv6(resp.KgGroup, resp.SwitchIP, resp.Ip, resp.Ipv6, rules->ipv4Rules,
                     rules->ipv6Rules))
    return std::nullopt;
  log.Infof("SetQosBurstIp Task ending for %s", kgName);
  return std::nullopt;
}

Result<QosTask::AclRules> QosTask::getIpv4AndIpv6(const std::string& kgName,
                                                  const std::string& swip) {
  Logger& log = burstLog();
  auto mgr = initNetconfManager(swip);
  if (!mgr) {
    log.Errorf("kgName: %s, initNetconfManager for getIpv4AndIpv6 failed: %v", kgName, mgr.error());
    SendDingTalkNotificationFormat(Cfg, kBurstIpTitle, "getIpv4AndIpv6 Init NetConf", kgName, swip,
                                   mgr.error().text());
    return Fail(Errorf("kgName: %s, 初始化 NetConf 管理器 %s 失败: %w", kgName, swip, mgr.error()));
  }
  // The manager closes its session when it goes out of scope, on every return.
  NetconfManager& nc = **mgr;

  AclRules out;
  auto v4 = nc.GetIpv4AclGroup();
  if (!v4) {
    log.Errorf("kgName: %s, 获取IPv4 ACL规则 %s 失败: %v", kgName, swip, v4.error());
    SendDingTalkNotificationFormat(Cfg, kBurstIpTitle, "getIpv4AndIpv6 获取IPv4 ACL规则", kgName,
                                   swip, v4.error().text());
    return Fail(
        Errorf("kgName: %s, 获取IPv4 ACL规则 %s 失败: %s", kgName, swip, v4.error().text()));
  }
  out.ipv4Rules = std::move(*v4);
  for (const auto& r : out.ipv4Rules) log.Infof("[getIpv4AndIpv6] 当前IPv4: %s", r.AclSourceIp);

  auto v6 = nc.GetIpv6AclGroup();
  if (!v6) {
    log.Errorf("kgName: %s, 获取IPv6 ACL规则 %s 失败: %v", kgName, swip, v6.error());
    SendDingTalkNotificationFormat(Cfg, kBurstIpTitle, "getIpv4AndIpv6 获取IPv6 ACL规则", kgName,
                                   swip, v6.error().text());
    return Fail(
        Errorf("kgName: %s, 获取IPv6 ACL规则 %s 失败: %s", kgName, swip, v6.error().text()));
  }
  out.ipv6Rules = std::move(*v6);
  for (const auto& r : out.ipv6Rules) log.Infof("[getIpv4AndIpv6] 当前IPv6: %s", r.AclSourceIp);
  return out;
}

MaybeError QosTask::setIpv4AndIpv6(const std::string& kgName, const std::string& swip,
                                   const std::vector<std::string>& ipv4List,
                                   const std::vector<std::string>& ipv6List,
                                   const std::vector<AclRuleAdv4>& ipv4ToDelete,
                                   const std::vector<AclRuleAdv6>& ipv6ToDelete) {
  Logger& log = burstLog();
  auto mgr = initNetconfManager(swip);
  if (!mgr) {
    log.Errorf("kgName: %s, initNetconfManager for setIpv4AndIpv6 failed: %v", kgName, mgr.error());
    SendDingTalkNotificationFormat(Cfg, kBurstIpTitle, "setIpv4AndIpv6 Init NetConf", kgName, swip,
                                   mgr.error().text());
    return Errorf("kgName: %s, 初始化 NetConf 管理器 %s 失败: %w", kgName, swip, mgr.error());
  }
  NetconfManager& nc = **mgr;

  // One write: alert first, then the ERROR line, then the wrapped error.
  struct Step {
    bool run;
    const char* module;
    const char* logLine;
    const char* errText;
  };
  auto fail = [&](const Step& s, const Error& cause) -> MaybeError {
    SendDingTalkNotificationFormat(Cfg, kBurstIpTitle, s.module, kgName, swip, cause.text());
    log.Errorf(s.logLine, kgName, swip, cause.text());
    return Errorf(s.errText, kgName, swip, cause);
  };

  const Step removeV4{!ipv4ToDelete.empty(), "setIpv4AndIpv6 删除IPv4 ACL规则",
                      "[setIpv4AndIpv6] 删除IPv4 ACL规则失败, kgName: %s, swip: %s, error: %s",
                      "kgName: %s, 删除IPv4 ACL规则 %s 失败: %w"};
  const Step removeV6{!ipv6ToDelete.empty(), "setIpv4AndIpv6 删除IPv6 ACL规则",
                      "[setIpv4AndIpv6] 删除IPv6 ACL规则失败, kgName: %s, swip: %s, error: %s",
                      "kgName: %s, 删除IPv6 ACL规则 %s 失败: %w"};
  const Step addV4{!ipv4List.empty(), "setIpv4AndIpv6 设置IPv4 ACL规则",
                   "[setIpv4AndIpv6] 设置IPv4 ACL规则失败, kgName: %s, swip: %s, error: %s",
                   "kgName: %s, 设置IPv4 ACL规则 %s 失败: %w"};
  const Step addV6{!ipv6List.empty(), "setIpv4AndIpv6 设置IPv6 ACL规则",
                   "[setIpv4AndIpv6] 设置IPv6 ACL规则失败, kgName: %s, swip: %s, error: %s",
                   "kgName: %s, 设置IPv6 ACL规则 %s 失败: %w"};

  if (removeV4.run)
    if (auto r = nc.RemoveIpv4AclRules(kAclNumber, ipv4ToDelete); !r)
      return fail(removeV4, r.error());
  if (removeV6.run)
    if (auto r = nc.RemoveIpv6AclRules(kAclNumber, ipv6ToDelete); !r)
      return fail(removeV6, r.error());
  if (addV4.run)
    if (auto r = nc.SetIpv4AclRules(kAclNumber, ipv4List); !r) return fail(addV4, r.error());
  if (addV6.run)
    if (auto r = nc.SetIpv6AclRules(kAclNumber, ipv6List); !r) return fail(addV6, r.error());
  return std::nullopt;
}

}  // namespace qos
