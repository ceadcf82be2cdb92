/*
 * Brings one switch's uplink ports in line with the central server's answer, first the rate limits
 * and then the inbound policies. Run fetches the ports and calls SyncRateLimits, ReadPolicies and
 * ApplyPolicies in that order; each opens its own session through tc_.Open. Two free functions
 * work out the changes beforehand as a SwitchPlan, which is both recorded through tc_.fx and given
 * to the guard's budget. A failed session, read or write ends the run at once, while a refusal in
 * the rate-limit step travels back through an out parameter and becomes the firing's error only
 * after the policies.
 */
#include "tasks/qos_global_policy_task.h"

#include <algorithm>
#include <iterator>

#include "base/strf.h"
#include "http/client.h"
#include "tasks/read_back.h"

namespace qos {
namespace {

constexpr const char* kPolicyTitle = "Qos分时限速任务";

}  // namespace

// Plans from two views of the same ports: QosLrToSet sees only the usable ones, CheckBandwidths
// sees them all, so one plan can hold both writes and an error. A port held at CIR 1000 that is to
// get 2000 is shown as "CIR 1000" to "CIR 2000".
RateLimitPlan PlanRateLimits(const std::string& swip, const std::vector<BurstWithUplinkPort>& ports,
                             const std::vector<QosIfLr>& current) {
  // A port without a usable bandwidth keeps its limit: a CIR of 0 would block
  // it. The other ports are written as usual, then the step fails for it.
  std::vector<BurstWithUplinkPort> usable;
  std::copy_if(ports.begin(), ports.end(), std::back_inserter(usable), HasUsableBandwidth);
  RateLimitPlan plan{QosLrToSet(usable, current), CheckBandwidths(ports), {.swip = swip}};
  for (const auto& w : plan.write) {
    // The current side starts empty and stays so if the switch's read has no entry for the name,
    // which keeps "no limit known" apart from "CIR 0".
    Change c{w.if_name, "", Strf("CIR %d", w.cir_kbps)};
    for (const auto& lr : current)  // a later entry for the name wins
      if (lr.if_name == w.if_name) c.current = Strf("CIR %d", lr.cir);
    plan.shown.changes.push_back(std::move(c));
  }
  return plan;
}

// Puts the direction on the current side for a withdrawal and on the wanted side for an
// application. Withdrawals come first, as in ApplyPolicies, and a policy in both lists gives two
// changes, so 2 withdrawals and 1 application count as 3 in the budget.
SwitchPlan ShowPolicyDecision(const std::string& swip, const GlobalPolicyDecision& decision) {
  SwitchPlan shown{.swip = swip};
  for (const auto& p : decision.undo_policies)
    shown.changes.push_back({p.policy_name, p.direction, ""});
  for (const auto& p : decision.add_policies)
    shown.changes.push_back({p.policy_name, "", p.direction});
  return shown;
}

// The task is a temporary that lasts until Run returns, so its guard and commit helpers are built
// anew for each firing.
Result<void> QosGlobalPolicyTask::Fire(const Firing& f) {
  return QosGlobalPolicyTask(f.tc).Run(f.deadline);
}

// guard_ and commit_ are given fail_, and fail_ is given log_, so the class must go on declaring
// them in this order: C++ initialises members by declaration, not by this list. tc_ is a
// reference, and the context has to outlive the task.
QosGlobalPolicyTask::QosGlobalPolicyTask(const TaskContext& tc)
    : tc_(tc),
      log_(WithTask("setGlobalPolicy")),
      fail_(tc, log_, kPolicyTitle),
      guard_(tc, fail_),
      commit_(tc, log_, fail_) {}

Result<void> QosGlobalPolicyTask::Run(const Context& deadline) {
  const std::string& kg_name = tc_.kg_group();
  log_.Infof("setGlobalPolicy Task starting for %s", kg_name);

  BurstWithUplinkPortResp resp;
  const GetIpMacInfoReq req{kg_name};
  if (auto done = DoPost(tc_.Url(kPathGetUplinkPortBurstStatus), req, nullptr, &resp, &deadline);
      !done) {
    // The first argument is the switch address, empty because none is known before the server has
    // answered.
    fail_.Log("", done.error(), "Api Request For velmark/get_uplink_port_burst_status error: %v",
              done.error());
    return Fail(MakeError("api Request For velmark/get_uplink_port_burst_status error: %s",
                          done.error().text()));
  }
  log_.Infof("SetGlobalPolicy Task Api Request For velmark/get_uplink_port_burst_status %+v", resp);
  // Either gap ends the firing: without an address there is no switch to open, and without ports
  // there is nothing to plan. Four ports with an empty switch_ip fail here too.
  if (resp.ports.empty() || resp.switch_ip.empty()) {
    Error err = MakeError(
        "api Request For velmark/get_uplink_port_burst_status is empty, KgGroup:%s", kg_name);
    tc_.fx.Failed("", err);
    return Fail(err);
  }

  // A refused bandwidth is the firing's error once the policies are done.
  std::optional<Error> refused;
  // The return value and refused are separate channels. An error returned here stops the run
  // before the policies are read; Ok with refused set lets them go ahead.
  if (auto done = SyncRateLimits(resp.kg_group, resp.switch_ip, resp.ports, refused); !done)
    return done;
  auto current = ReadPolicies(resp.kg_group, resp.switch_ip);
  if (!current) return Fail(current.error());
  // A passed deadline ends the firing with Ok, not as a failure. Run does not look at it again
  // until ApplyPolicies has returned, so it does not stop between withdrawing and applying.
  if (deadline.done()) return Ok();

  for (const auto& p : *current)
    log_.Infof("setGlobalPolicy task get globalPolicy policyName: %s direction: %s", p.policy_name,
               p.direction);

  auto decision = HandleNeedToSetGlobalPolicy(resp.ports, *current, log_);
  if (!decision) {
    fail_.AlertOnly("judgeNeedToSetGlobalPolicy", kg_name, resp.switch_ip, decision.error());
    return Fail(decision.error());
  }
  // Recorded before the test for an empty decision, so a switch with nothing to change still gets
  // its plan, with no changes in it.
  tc_.fx.Planned(ShowPolicyDecision(resp.switch_ip, *decision));
  if (decision->add_policies.empty() && decision->undo_policies.empty()) {
    log_.Infof("SetGlobalPolicy task no need to set global traffic policy for %s Swip:%s",
               resp.kg_group, resp.switch_ip);
    // Having no policy to write does not clear an earlier refusal; the firing still fails with it.
    return refused ? Fail(*refused) : Ok();
  }

  log_.Infof("setGlobalPolicy task current:%+v", *current);
  log_.Infof("setGlobalPolicy task needSetGlobalPolicy:%+v", decision->add_policies);
  log_.Infof("setGlobalPolicy task undoGlobalPolicy:%+v", decision->undo_policies);
  // The policies step's table: the inbound PBR policies the decision works on.
  const SwitchPlan shown = ShowPolicyDecision(resp.switch_ip, *decision);
  // Names just the operations that would have run, with the names and the order that ApplyPolicies
  // uses for its edits.
  std::vector<const char*> operations;
  if (!decision->undo_policies.empty()) operations.push_back("remove-global-policies");
  if (!decision->add_policies.empty()) operations.push_back("apply-global-policies");
  // The table size comes from the same read as the decision. A refusal leaves the policies
  // untouched, but rate limits written earlier in this run stay, and its error is returned in
  // place of one held in refused.
  if (auto refusal = guard_.Budget(shown, CountInboundPbrPolicies(*current), "policies")) {
    guard_.Refuse(*refusal, "setGlobalTrafficPolicies", resp.switch_ip, operations);
    return Fail(refusal->error);
  }
  if (auto done = ApplyPolicies(resp.kg_group, resp.switch_ip, *decision); !done) {
    // An abandoned call is still returned as an error; it only goes without an error line here.
    if (!IsCallAbandoned(done.error())) log_.Errorf("setGlobalPolicy has error %v", done.error());
    return done;
  }
  if (deadline.done()) return Ok();
  log_.Infof("setGlobalPolicy Task ending for %s", kg_name);
  return refused ? Fail(*refused) : Ok();
}

// Ok from here means that the policies may go ahead, not that limits were written. Ports without a
// usable bandwidth are reported last, so they do not hold back the write of the others.
Result<void> QosGlobalPolicyTask::SyncRateLimits(const std::string& kg_name,
                                                 const std::string& swip,
                                                 const std::vector<BurstWithUplinkPort>& ports,
                                                 std::optional<Error>& refused) {
  auto mgr = tc_.Open(swip);
  if (!mgr) {
    fail_.LogThenAlert("setInterfaceQosLr Init NetConf", kg_name, swip, mgr.error(),
                       "kgName: %s, initNetconfManager for setInterfaceQosLr failed: %v", kg_name,
                       mgr.error());
    return Fail(mgr.error());
  }
  // The manager closes its session when it goes out of scope, on every return.
  NetconfManager& nc = **mgr;

  // This one read feeds the plan, the budget and the rate-drop guard, so all three judge the same
  // state.
  auto lrs = nc.GetInterfacesQosLr();
  if (!lrs) {
    fail_.AlertThenLogAt(Level::kInfo, "setInterfaceQosLr task get qosLr", kg_name, swip,
                         lrs.error(), "kgName: %s,getInterfacesQosLR %s failed: %s", kg_name, swip,
                         lrs.error().text());
    return Fail(lrs.error());
  }
  for (const auto& lr : *lrs) log_.Infof("setGlobalPolicy task get qosLr %+v", lr);

  const RateLimitPlan plan = PlanRateLimits(swip, ports, *lrs);
  tc_.fx.Planned(plan.shown);
  // An empty write list alone is no reason to return: if a bandwidth was unusable, its report
  // further down is still due.
  if (plan.write.empty() && plan.bandwidths.has_value()) {
    log_.Infof("setGlobalPolicy task no need to SetInterfacesQosLR");
    return Ok();
  }
  // A refused step writes none of its ports; the run goes on to the
  // policies and ends with the refusal, as with a refused bandwidth.
  std::optional<Refusal> guarded;
  if (!plan.write.empty()) {
    guarded = guard_.Budget(plan.shown, HeldInterfaces(*lrs), "rate limits");
    // Asked only when the budget has no objection, so at most one refusal is reported for the
    // step.
    if (!guarded) guarded = guard_.RateDrop(swip, plan.write, *lrs);
    if (guarded) {
      guard_.Refuse(*guarded, "setInterfaceQosLr task set qosLr", swip, {"set-rate-limits"});
      refused = MakeError("设置 QoS LR 失败: %w", guarded->error);
    }
  }
  if (!plan.write.empty() && !guarded) {
    log_.Infof("setGlobalPolicy task setInterfacesQosLR %+v", plan.write);
    // The edit and the read-back work on the session that read the limits. Both capture locals by
    // reference and must not be kept beyond this call.
    CommitOutcome done = commit_.Run(
        nc, kg_name, swip,
        [&]() -> Result<void> {
          auto r = tc_.fx.Edit(swip, "set-rate-limits",
                               [&] { return nc.SetInterfacesQosLr(plan.write); });
          // The alert belongs to the edit alone; an error from the read-back reaches the caller
          // through done.error without an alert from this function.
          if (!r) fail_.AlertOnly("setInterfaceQosLr task set qosLr", kg_name, swip, r.error());
          return r;
        },
        [&]() -> Result<void> {
          auto got = nc.GetInterfacesQosLr();
          if (!got) return Fail(MakeError("read back rate limits: %w", got.error()));
          if (auto differs = RateLimitsReadBackDiffer(plan.write, *got)) return Fail(*differs);
          return Ok();
        });
    if (done.error) return Fail(MakeError("设置 QoS LR 失败: %w", *done.error));
  }
  if (!plan.bandwidths) {
    tc_.fx.Refused(swip, "set-rate-limits", plan.bandwidths.error());
    fail_.LogThenAlert("setInterfaceQosLr task set qosLr", kg_name, swip, plan.bandwidths.error(),
                       "kgName: %s,setInterfacesQosLR %s failed: %v", kg_name, swip,
                       plan.bandwidths.error());
    // Replaces a guard's error if there was one. Both have been reported by now, and the firing
    // returns this later one.
    refused = MakeError("设置 QoS LR 失败: %w", plan.bandwidths.error());
  }
  return Ok();
}

// Uses a session of its own that is closed on return, so the caller gets a list and no open
// connection.
Result<std::vector<QosGlobalPolicyApply>> QosGlobalPolicyTask::ReadPolicies(
    const std::string& kg_name, const std::string& swip) {
  auto mgr = tc_.Open(swip);
  if (!mgr) {
    fail_.AlertThenLog("GetSwitchGlobalTrafficPolicy Init NetConf", kg_name, swip, mgr.error(),
                       "kgName: %s ,init NetConf manager %s failed: %s", kg_name, swip,
                       mgr.error().text());
    return Fail(
        MakeError("kgName: %s ,init NetConf manager %s failed: %w", kg_name, swip, mgr.error()));
  }
  auto policies = (*mgr)->GetGlobalTrafficPolicy();
  if (!policies) {
    fail_.AlertThenLog("GetGlobalTrafficPolicy getSwitchGlobalTrafficPolicy", kg_name, swip,
                       policies.error(), "kgName: %s,getSwitchGlobalTrafficPolicy %s failed: %s",
                       kg_name, swip, policies.error().text());
    return Fail(MakeError("kgName: %s,getSwitchGlobalTrafficPolicy %s failed: %w", kg_name, swip,
                          policies.error()));
  }
  // *policies is an lvalue, so without the move the whole vector would be copied into the returned
  // Result.
  return std::move(*policies);
}

// A failure in edits stops it where it stands, so a failed withdrawal means that no new policy is
// sent.
Result<void> QosGlobalPolicyTask::ApplyPolicies(const std::string& kg_name, const std::string& swip,
                                                const GlobalPolicyDecision& decision) {
  auto mgr = tc_.Open(swip);
  if (!mgr) {
    fail_.AlertOnly("setGlobalTrafficPolicies Init NetConf", kg_name, swip, mgr.error());
    return Fail(
        MakeError("kgName: %s ,init NetConf manager %s failed: %w", kg_name, swip, mgr.error()));
  }
  NetconfManager& nc = **mgr;

  // Withdraw before apply, both on this one session and, under a commit
  // mode, in one change.
  auto edits = [&]() -> Result<void> {
    // An empty list is skipped, so no edit is made for an operation that has nothing to do.
    if (!decision.undo_policies.empty()) {
      if (auto r =
              tc_.fx.Edit(swip, "remove-global-policies",
                          [&] { return nc.RemoveGlobalTrafficPolicy(decision.undo_policies); });
          !r) {
        fail_.AlertThenLog("setGlobalTrafficPolicies task removeGlobalTrafficPolicy", kg_name, swip,
                           r.error(), "kgName: %s,removeGlobalTrafficPolicy %s failed: %v", kg_name,
                           swip, r.error());
        return Fail(MakeError("kgName: %s,removeGlobalTrafficPolicy %s failed: %w", kg_name, swip,
                              r.error()));
      }
    }
    if (!decision.add_policies.empty()) {
      if (auto r = tc_.fx.Edit(swip, "apply-global-policies",
                               [&] { return nc.SetGlobalTrafficPolicy(decision.add_policies); });
          !r) {
        fail_.AlertThenLog("setGlobalTrafficPolicies task setGlobalTrafficPolicy", kg_name, swip,
                           r.error(), "kgName: %s,setGlobalTrafficPolicy %s failed: %v", kg_name,
                           swip, r.error());
        return Fail(
            MakeError("kgName: %s,setGlobalTrafficPolicy %s failed: %w", kg_name, swip, r.error()));
      }
    }
    return Ok();
  };
  auto read_back = [&]() -> Result<void> {
    auto got = nc.GetGlobalTrafficPolicy();
    if (!got) return Fail(MakeError("read back global policies: %w", got.error()));
    if (auto differs = PoliciesReadBackDiffer(decision, *got)) return Fail(*differs);
    return Ok();
  };
  if (CommitOutcome done = commit_.Run(nc, kg_name, swip, edits, read_back); done.error)
    return Fail(*done.error);
  // Read back for the log (a confirmed commit has held it against the
  // decision already).
  auto after = nc.GetGlobalTrafficPolicy();
  // The policies are already written here, so an error from this function does not prove that the
  // switch is unchanged.
  if (!after) {
    fail_.AlertThenLog("setGlobalTrafficPolicies task getGlobalTrafficPolicy after set policy",
                       kg_name, swip, after.error(),
                       "kgName: %s,getGlobalTrafficPolicy after set policy %s failed: %v", kg_name,
                       swip, after.error());
    return Fail(
        MakeError("kgName: %s,getGlobalTrafficPolicy %s failed: %w", kg_name, swip, after.error()));
  }
  for (const auto& p : *after) log_.Infof("setGlobalPolicy task end get check %+v", p);
  return Ok();
}

}  // namespace qos
