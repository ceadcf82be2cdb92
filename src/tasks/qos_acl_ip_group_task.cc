/*
 * Brings the source addresses of one switch's ACL in line with the server's burst list. A run
 * fetches the wanted lists, reads the present rules, and lets a side-effect-free plan decide
 * whether a rewrite is due. The plan's net changes are published and measured against the change
 * budget before a second session removes the old rules and writes the new ones. Request, budget
 * and write problems are logged and end the run as success, while a failed read or an invalid
 * wanted list is returned as an error.
 */
#include "tasks/qos_acl_ip_group_task.h"

#include <map>

#include "base/strf.h"
#include "http/client.h"
#include "tasks/judge_ip.h"
#include "tasks/read_back.h"

namespace qos {
namespace {

constexpr const char* kBurstIpTitle = "Qos突发IP任务";
constexpr const char* kAclNumber = "3000";

// Each address whose count differs between the wanted list and the rules.
void ShowFamily(const char* family, const std::vector<std::string>& wanted,
                const std::vector<std::string>& current, std::vector<Change>& out) {
  // Counting instead of set membership keeps duplicates visible. Wanted a, a, b against current a,
  // c gives a = 1, b = 1, c = -1: one permit comes for a, one for b, and one goes for c.
  std::map<std::string, int> balance;  // wanted minus current, per address
  for (const auto& ip : wanted) ++balance[ip];
  for (const auto& ip : current) --balance[ip];
  // An address with balance 0 enters neither loop, so unchanged rules produce no entry. The map's
  // order lists the addresses sorted as text.
  for (const auto& [ip, n] : balance) {
    const std::string item = Strf("ACL %s %s %s", kAclNumber, family, ip);
    for (int i = 0; i < n; ++i) out.push_back({item, "", "permit"});
    for (int i = 0; i > n; --i) out.push_back({item, "permit", ""});
  }
}

// The edits a rewrite sends, in the change journal's names.
std::vector<const char*> AclOperations(const BurstIpResp& want, const AclRules& have) {
  // These names and conditions mirror the steps table in Apply, in the same order. Change both
  // together, or a refusal will name other edits than a rewrite would send.
  std::vector<const char*> out;
  if (!have.ipv4_rules.empty()) out.push_back("remove-ipv4-acl-rules");
  if (!have.ipv6_rules.empty()) out.push_back("remove-ipv6-acl-rules");
  if (!want.ip.empty()) out.push_back("set-ipv4-acl-rules");
  if (!want.ipv6.empty()) out.push_back("set-ipv6-acl-rules");
  return out;
}

}  // namespace

// The comparison also validates the wanted lists, so an invalid address ends the plan before any
// change is listed. The current rules are reduced to their source addresses before they are
// counted against the wanted ones.
Result<AclPlan> PlanAclIpGroup(const BurstIpResp& want, const AclRules& have) {
  auto differs = JudgeIpv4AndIpv6Rules(want.ip, want.ipv6, have.ipv4_rules, have.ipv6_rules);
  if (!differs) return Fail(differs.error());
  AclPlan plan;
  plan.rewrite = *differs;
  plan.shown.swip = want.switch_ip;
  // With no rewrite the plan still carries the switch address, so Run can publish it as a plan
  // without changes.
  if (!plan.rewrite) return plan;
  ShowFamily("IPv4", want.ip, ExtractAndSortAclSourceIpv4(have.ipv4_rules), plan.shown.changes);
  ShowFamily("IPv6", want.ipv6, ExtractAndSortAclSourceIpv6(have.ipv6_rules), plan.shown.changes);
  // The note counts whole lists, not the net changes: 4 rules held and 5 wanted reads "4 rules
  // removed, 5 written" even if just one address is new.
  plan.shown.note =
      Strf("ACL %s rewritten: %d rules removed, %d written", kAclNumber,
           have.ipv4_rules.size() + have.ipv6_rules.size(), want.ip.size() + want.ipv6.size());
  return plan;
}

// Builds a new task for each firing, so no address list or rule read in one run is carried into
// the next.
Result<void> QosAclIpGroupTask::Fire(const Firing& f) {
  return QosAclIpGroupTask(f.tc).Run(f.deadline);
}

// guard_ and commit_ are handed fail_, and members are initialised in the order the class declares
// them, so fail_ must stay declared ahead of both.
QosAclIpGroupTask::QosAclIpGroupTask(const TaskContext& tc)
    : tc_(tc),
      log_(WithTask("setQosBurstIp")),
      fail_(tc, log_, kBurstIpTitle),
      guard_(tc, fail_),
      commit_(tc, log_, fail_) {}

Result<void> QosAclIpGroupTask::Run(const Context& deadline) {
  const std::string& kg_name = tc_.kg_group();
  log_.Infof("SetQosBurstIp Task starting for %s", kg_name);

  BurstIpResp resp;
  const GetIpMacInfoReq req{kg_name};
  if (auto done = DoPost(tc_.Url(kPathGetBusinessBurstIp), req, nullptr, &resp, &deadline); !done) {
    fail_.Log("", done.error(), "api request for velmark/get_business_burst_ip error: %v",
              done.error());
    return Ok();
  }
  log_.Infof("api request for velmark/get_business_burst_ip resp: %+v", resp);
  // Without a group or a switch address there is nothing to connect to. An answer that has both
  // but empty address lists passes this test and can lead to a rewrite that only removes rules.
  if (resp.kg_group.empty() || resp.switch_ip.empty()) {
    fail_.Log(
        "", MakeError("api request for velmark/get_business_burst_ip no data, KgGroup:%s", kg_name),
        "api request for velmark/get_business_burst_ip no data, KgGroup:%s", kg_name);
    return Ok();
  }

  auto have = Read(resp.kg_group, resp.switch_ip);
  // Read has already logged and alerted the cause, so it is only passed on here.
  if (!have) return Fail(have.error());
  // Last look at the deadline. Apply is not given it, so a rewrite that has begun is not broken
  // off between removal and writing on its account.
  if (deadline.done()) return Ok();

  auto plan = PlanAclIpGroup(resp, *have);
  if (!plan) {
    fail_.LogThenAlert("JudgeIpv4AndIpv6Rules", kg_name, resp.switch_ip, plan.error(),
                       "JudgeIpv4AndIpv6Rules error: %v", plan.error());
    return Fail(plan.error());
  }
  // Published before the rewrite test and the budget, so a run that changes nothing or is refused
  // still shows its plan.
  tc_.fx.Planned(plan->shown);
  if (!plan->rewrite) {
    log_.Infof("no need to SetQosBurstIp");
    log_.Infof("setQosBurstIp Task ending for %s", kg_name);
    return Ok();
  }

  log_.Infof("setQosBurstIp task for ipv4 burstIp addIpv4:%v", resp.ip);
  log_.Infof("setQosBurstIp task for ipv6 burstIp undoIpv4:%+v", have->ipv4_rules);
  log_.Infof("setQosBurstIp task for ipv6 burstIp addIpv6:%v", resp.ipv6);
  log_.Infof("setQosBurstIp task for ipv6 burstIp undoIpv6:%+v", have->ipv6_rules);
  // The budget sees the rewrite's net effect: a rule removed and written
  // again is no change.
  const auto held = static_cast<int64_t>(have->ipv4_rules.size() + have->ipv6_rules.size());
  // If 100 rules are held and one address is added, the budget is given one change against 100
  // held rules, although the rewrite touches all of them.
  if (auto refusal = guard_.Budget(plan->shown, held, "rules")) {
    guard_.Refuse(*refusal, "setIpv4AndIpv6", resp.switch_ip, AclOperations(resp, *have));
    return Ok();
  }
  // A failed write has been logged and alerted by the step; the run itself
  // counts as done, and the next firing finds the difference again.
  if (!Apply(resp.kg_group, resp.switch_ip, resp, *have)) return Ok();
  log_.Infof("SetQosBurstIp Task ending for %s", kg_name);
  return Ok();
}

// Opens a session of its own, which ends with this method; Apply opens another. The rules returned
// are therefore a snapshot, and Apply removes exactly the rules in it.
Result<AclRules> QosAclIpGroupTask::Read(const std::string& kg_name, const std::string& swip) {
  auto mgr = tc_.Open(swip);
  if (!mgr) {
    fail_.LogThenAlert("getIpv4AndIpv6 Init NetConf", kg_name, swip, mgr.error(),
                       "kgName: %s, initNetconfManager for getIpv4AndIpv6 failed: %v", kg_name,
                       mgr.error());
    return Fail(
        MakeError("kgName: %s, 初始化 NetConf 管理器 %s 失败: %w", kg_name, swip, mgr.error()));
  }
  // The manager closes its session when it goes out of scope, on every return.
  NetconfManager& nc = **mgr;

  // Both families are read alike; a failure is logged and alerted here and
  // ends the read (IPv6 is not read after IPv4 failed).
  auto take = [&](const char* family, auto got, auto& into) -> Result<void> {
    if (!got) {
      fail_.LogThenAlert(Strf("getIpv4AndIpv6 获取%s ACL规则", family), kg_name, swip, got.error(),
                         "kgName: %s, 获取%s ACL规则 %s 失败: %v", kg_name, family, swip,
                         got.error());
      return Fail(MakeError("kgName: %s, 获取%s ACL规则 %s 失败: %s", kg_name, family, swip,
                            got.error().text()));
    }
    // got is the lambda's own parameter, so its rules can be moved out instead of copied.
    into = std::move(*got);
    for (const auto& r : into) log_.Infof("[getIpv4AndIpv6] 当前%s: %s", family, r.acl_source_ip);
    return Ok();
  };
  AclRules out;
  if (auto done = take("IPv4", nc.GetIpv4AclGroup(), out.ipv4_rules); !done)
    return Fail(done.error());
  if (auto done = take("IPv6", nc.GetIpv6AclGroup(), out.ipv6_rules); !done)
    return Fail(done.error());
  return out;
}

Result<void> QosAclIpGroupTask::Apply(const std::string& kg_name, const std::string& swip,
                                      const BurstIpResp& want, const AclRules& have) {
  auto mgr = tc_.Open(swip);
  if (!mgr) {
    fail_.LogThenAlert("setIpv4AndIpv6 Init NetConf", kg_name, swip, mgr.error(),
                       "kgName: %s, initNetconfManager for setIpv4AndIpv6 failed: %v", kg_name,
                       mgr.error());
    return Fail(
        MakeError("kgName: %s, 初始化 NetConf 管理器 %s 失败: %w", kg_name, swip, mgr.error()));
  }
  NetconfManager& nc = **mgr;

  // One write: alert first, then the ERROR line, then the wrapped error.
  struct Step {
    // False when the list behind the step is empty, so no edit without rules is sent.
    bool run;
    const char* operation;  // in the change journal
    const char* module;
    // Filled with group, switch address and cause text, in that order; err_text takes the group,
    // the address and the wrapped cause. New steps must keep these placeholders.
    const char* log_line;
    const char* err_text;
    std::function<Result<void>()> edit;
  };
  // Array order is sending order: both removals, then both writes. The edit lambdas capture nc,
  // want and have by reference, which holds because the commit runs before this method returns.
  const Step steps[] = {
      {!have.ipv4_rules.empty(), "remove-ipv4-acl-rules", "setIpv4AndIpv6 删除IPv4 ACL规则",
       "[setIpv4AndIpv6] 删除IPv4 ACL规则失败, kgName: %s, swip: %s, error: %s",
       "kgName: %s, 删除IPv4 ACL规则 %s 失败: %w",
       [&] { return nc.RemoveIpv4AclRules(kAclNumber, have.ipv4_rules); }},
      {!have.ipv6_rules.empty(), "remove-ipv6-acl-rules", "setIpv4AndIpv6 删除IPv6 ACL规则",
       "[setIpv4AndIpv6] 删除IPv6 ACL规则失败, kgName: %s, swip: %s, error: %s",
       "kgName: %s, 删除IPv6 ACL规则 %s 失败: %w",
       [&] { return nc.RemoveIpv6AclRules(kAclNumber, have.ipv6_rules); }},
      {!want.ip.empty(), "set-ipv4-acl-rules", "setIpv4AndIpv6 设置IPv4 ACL规则",
       "[setIpv4AndIpv6] 设置IPv4 ACL规则失败, kgName: %s, swip: %s, error: %s",
       "kgName: %s, 设置IPv4 ACL规则 %s 失败: %w",
       [&] { return nc.SetIpv4AclRules(kAclNumber, want.ip); }},
      {!want.ipv6.empty(), "set-ipv6-acl-rules", "setIpv4AndIpv6 设置IPv6 ACL规则",
       "[setIpv4AndIpv6] 设置IPv6 ACL规则失败, kgName: %s, swip: %s, error: %s",
       "kgName: %s, 设置IPv6 ACL规则 %s 失败: %w",
       [&] { return nc.SetIpv6AclRules(kAclNumber, want.ipv6); }},
  };
  // The removal and both families' writes are one change: under a commit
  // mode the switch never holds the ACL without its rules.
  auto edits = [&]() -> Result<void> {
    for (const Step& s : steps) {
      if (!s.run) continue;
      // The first failed edit ends the sequence, so later steps are not sent. After a failed
      // removal, for example, neither new list is written.
      if (auto r = tc_.fx.Edit(swip, s.operation, s.edit); !r) {
        const Error& cause = r.error();
        fail_.AlertThenLog(s.module, kg_name, swip, cause, s.log_line, kg_name, swip, cause.text());
        return Fail(MakeError(s.err_text, kg_name, swip, cause));
      }
    }
    return Ok();
  };
  // Reads both families again on the writing session and compares them with the wanted lists, not
  // with the earlier snapshot. A family whose steps were skipped is compared as well.
  auto read_back = [&]() -> Result<void> {
    auto v4 = nc.GetIpv4AclGroup();
    if (!v4) return Fail(MakeError("read back IPv4 ACL rules: %w", v4.error()));
    auto v6 = nc.GetIpv6AclGroup();
    if (!v6) return Fail(MakeError("read back IPv6 ACL rules: %w", v6.error()));
    if (auto differs = AclReadBackDiffers("IPv4", want.ip, ExtractAndSortAclSourceIpv4(*v4)))
      return Fail(*differs);
    if (auto differs = AclReadBackDiffers("IPv6", want.ipv6, ExtractAndSortAclSourceIpv6(*v6)))
      return Fail(*differs);
    return Ok();
  };
  // Only an outcome that carries an error fails the method; Run then ends without its closing log
  // line.
  if (CommitOutcome done = commit_.Run(nc, kg_name, swip, edits, read_back); done.error)
    return Fail(*done.error);
  return Ok();
}

}  // namespace qos
