#include "tasks/qos_acl_ip_group_task.h"

#include <map>

#include "base/strf.h"
#include "http/client.h"
#include "tasks/judge_ip.h"

namespace qos {
namespace {

constexpr const char* kBurstIpTitle = "Qos突发IP任务";
constexpr const char* kAclNumber = "3000";

// Each address whose count differs between the wanted list and the rules.
void ShowFamily(const char* family, const std::vector<std::string>& wanted,
                const std::vector<std::string>& current, std::vector<Change>& out) {
  std::map<std::string, int> balance;  // wanted minus current, per address
  for (const auto& ip : wanted) ++balance[ip];
  for (const auto& ip : current) --balance[ip];
  for (const auto& [ip, n] : balance) {
    const std::string item = strf("ACL %s %s %s", kAclNumber, family, ip);
    for (int i = 0; i < n; ++i) out.push_back({item, "", "permit"});
    for (int i = 0; i > n; --i) out.push_back({item, "permit", ""});
  }
}

}  // namespace

Result<AclPlan> PlanAclIpGroup(const BurstIpResp& want, const AclRules& have) {
  auto differs = JudgeIpv4AndIpv6Rules(want.Ip, want.Ipv6, have.ipv4Rules, have.ipv6Rules);
  if (!differs) return Fail(differs.error());
  AclPlan plan;
  plan.rewrite = *differs;
  plan.shown.swip = want.SwitchIP;
  if (!plan.rewrite) return plan;
  ShowFamily("IPv4", want.Ip, extractAndSortAclSourceIpv4(have.ipv4Rules), plan.shown.changes);
  ShowFamily("IPv6", want.Ipv6, extractAndSortAclSourceIpv6(have.ipv6Rules), plan.shown.changes);
  plan.shown.note =
      strf("ACL %s rewritten: %d rules removed, %d written", kAclNumber,
           have.ipv4Rules.size() + have.ipv6Rules.size(), want.Ip.size() + want.Ipv6.size());
  return plan;
}

QosAclIpGroupTask::QosAclIpGroupTask(const TaskContext& tc)
    : tc_(tc), log_(WithTask("setQosBurstIp")) {}

Result<void> QosAclIpGroupTask::Run(const Context& deadline) {
  const std::string& kgName = tc_.kgGroup();
  log_.Infof("SetQosBurstIp Task starting for %s", kgName);

  BurstIpResp resp;
  const GetIpMacInfoReq req{kgName};
  if (auto done = DoPOST(tc_.Url(kPathGetBusinessBurstIp), req, nullptr, &resp, &deadline); !done) {
    log_.Errorf("api request for velmark/get_business_burst_ip error: %v", done.error());
    tc_.fx.Failed("", done.error());
    return Ok();
  }
  log_.Infof("api request for velmark/get_business_burst_ip resp: %+v", resp);
  if (resp.KgGroup.empty() || resp.SwitchIP.empty()) {
    log_.Errorf("api request for velmark/get_business_burst_ip no data, KgGroup:%s", kgName);
    tc_.fx.Failed(
        "", Errorf("api request for velmark/get_business_burst_ip no data, KgGroup:%s", kgName));
    return Ok();
  }

  auto have = Read(resp.KgGroup, resp.SwitchIP);
  if (!have) return Fail(have.error());
  if (deadline.done()) return Ok();

  auto plan = PlanAclIpGroup(resp, *have);
  if (!plan) {
    log_.Errorf("JudgeIpv4AndIpv6Rules error: %v", plan.error());
    tc_.fx.Alert(kBurstIpTitle, "JudgeIpv4AndIpv6Rules", kgName, resp.SwitchIP,
                 plan.error().text());
    tc_.fx.Failed(resp.SwitchIP, plan.error());
    return Fail(plan.error());
  }
  tc_.fx.Planned(plan->shown);
  if (!plan->rewrite) {
    log_.Infof("no need to SetQosBurstIp");
    log_.Infof("setQosBurstIp Task ending for %s", kgName);
    return Ok();
  }

  log_.Infof("setQosBurstIp task for ipv4 burstIp addIpv4:%v", resp.Ip);
  log_.Infof("setQosBurstIp task for ipv6 burstIp undoIpv4:%+v", have->ipv4Rules);
  log_.Infof("setQosBurstIp task for ipv6 burstIp addIpv6:%v", resp.Ipv6);
  log_.Infof("setQosBurstIp task for ipv6 burstIp undoIpv6:%+v", have->ipv6Rules);
  // A failed write has been logged and alerted by the step; the run itself
  // counts as done, and the next firing finds the difference again.
  if (!Apply(resp.KgGroup, resp.SwitchIP, resp, *have)) return Ok();
  log_.Infof("SetQosBurstIp Task ending for %s", kgName);
  return Ok();
}

Result<AclRules> QosAclIpGroupTask::Read(const std::string& kgName, const std::string& swip) {
  auto mgr = tc_.Open(swip);
  if (!mgr) {
    log_.Errorf("kgName: %s, initNetconfManager for getIpv4AndIpv6 failed: %v", kgName,
                mgr.error());
    tc_.fx.Alert(kBurstIpTitle, "getIpv4AndIpv6 Init NetConf", kgName, swip, mgr.error().text());
    tc_.fx.Failed(swip, mgr.error());
    return Fail(Errorf("kgName: %s, 初始化 NetConf 管理器 %s 失败: %w", kgName, swip, mgr.error()));
  }
  // The manager closes its session when it goes out of scope, on every return.
  NetconfManager& nc = **mgr;

  // Both families are read alike; a failure is logged and alerted here and
  // ends the read (IPv6 is not read after IPv4 failed).
  auto take = [&](const char* family, auto got, auto& into) -> Result<void> {
    if (!got) {
      log_.Errorf("kgName: %s, 获取%s ACL规则 %s 失败: %v", kgName, family, swip, got.error());
      tc_.fx.Alert(kBurstIpTitle, strf("getIpv4AndIpv6 获取%s ACL规则", family), kgName, swip,
                   got.error().text());
      tc_.fx.Failed(swip, got.error());
      return Fail(Errorf("kgName: %s, 获取%s ACL规则 %s 失败: %s", kgName, family, swip,
                         got.error().text()));
    }
    into = std::move(*got);
    for (const auto& r : into) log_.Infof("[getIpv4AndIpv6] 当前%s: %s", family, r.AclSourceIp);
    return Ok();
  };
  AclRules out;
  if (auto done = take("IPv4", nc.GetIpv4AclGroup(), out.ipv4Rules); !done)
    return Fail(done.error());
  if (auto done = take("IPv6", nc.GetIpv6AclGroup(), out.ipv6Rules); !done)
    return Fail(done.error());
  return out;
}

Result<void> QosAclIpGroupTask::Apply(const std::string& kgName, const std::string& swip,
                                      const BurstIpResp& want, const AclRules& have) {
  auto mgr = tc_.Open(swip);
  if (!mgr) {
    log_.Errorf("kgName: %s, initNetconfManager for setIpv4AndIpv6 failed: %v", kgName,
                mgr.error());
    tc_.fx.Alert(kBurstIpTitle, "setIpv4AndIpv6 Init NetConf", kgName, swip, mgr.error().text());
    tc_.fx.Failed(swip, mgr.error());
    return Fail(Errorf("kgName: %s, 初始化 NetConf 管理器 %s 失败: %w", kgName, swip, mgr.error()));
  }
  NetconfManager& nc = **mgr;

  // One write: alert first, then the ERROR line, then the wrapped error.
  struct Step {
    bool run;
    const char* module;
    const char* logLine;
    const char* errText;
    std::function<Result<void>()> edit;
  };
  const Step steps[] = {
      {!have.ipv4Rules.empty(), "setIpv4AndIpv6 删除IPv4 ACL规则",
       "[setIpv4AndIpv6] 删除IPv4 ACL规则失败, kgName: %s, swip: %s, error: %s",
       "kgName: %s, 删除IPv4 ACL规则 %s 失败: %w",
       [&] { return nc.RemoveIpv4AclRules(kAclNumber, have.ipv4Rules); }},
      {!have.ipv6Rules.empty(), "setIpv4AndIpv6 删除IPv6 ACL规则",
       "[setIpv4AndIpv6] 删除IPv6 ACL规则失败, kgName: %s, swip: %s, error: %s",
       "kgName: %s, 删除IPv6 ACL规则 %s 失败: %w",
       [&] { return nc.RemoveIpv6AclRules(kAclNumber, have.ipv6Rules); }},
      {!want.Ip.empty(), "setIpv4AndIpv6 设置IPv4 ACL规则",
       "[setIpv4AndIpv6] 设置IPv4 ACL规则失败, kgName: %s, swip: %s, error: %s",
       "kgName: %s, 设置IPv4 ACL规则 %s 失败: %w",
       [&] { return nc.SetIpv4AclRules(kAclNumber, want.Ip); }},
      {!want.Ipv6.empty(), "setIpv4AndIpv6 设置IPv6 ACL规则",
       "[setIpv4AndIpv6] 设置IPv6 ACL规则失败, kgName: %s, swip: %s, error: %s",
       "kgName: %s, 设置IPv6 ACL规则 %s 失败: %w",
       [&] { return nc.SetIpv6AclRules(kAclNumber, want.Ipv6); }},
  };
  for (const Step& s : steps) {
    if (!s.run) continue;
    if (auto r = tc_.fx.Edit(s.edit); !r) {
      const Error& cause = r.error();
      tc_.fx.Alert(kBurstIpTitle, s.module, kgName, swip, cause.text());
      log_.Errorf(s.logLine, kgName, swip, cause.text());
      tc_.fx.Failed(swip, cause);
      return Fail(Errorf(s.errText, kgName, swip, cause));
    }
  }
  return Ok();
}

}  // namespace qos
