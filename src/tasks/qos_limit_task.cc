/*
 * Works out one CIR for the core switch's uplink ports and brings the ports to it. Run asks the
 * server for the core entry and passes it to Sync, which reads the limits, plans, consults the
 * guard and then goes through RaiseNow or LowerLater. Both end in Write, the one place where
 * limits are set, and report back whether the closing read should follow. Failures are told where
 * they happen and Run returns Ok regardless. The lowering slot comes from outside the task,
 * because a pending lowering has to be visible to later firings.
 */
#include "tasks/qos_limit_task.h"

#include "base/strf.h"
#include "http/client.h"
#include "tasks/limit_queue_logic.h"
#include "tasks/read_back.h"

namespace qos {
namespace {

constexpr const char* kLimitAlertTitle = "Qos限速任务";

}  // namespace

// A single uplink above the target makes the whole plan a lowering. With uplinks at 1000 and 3000
// and a target of 2000, the highest, 3000, decides: the write is delayed for both ports, though
// the first one only rises. Both appear in the shown changes.
LimitPlan PlanQosLimit(const KgSwitchQosLimit& core, const std::vector<QosIfLr>& current,
                       int64_t task_delay) {
  const auto& uplinks = core.uplink_ports;
  LimitPlan plan;
  // AskServer turns away an empty uplink list, so in a firing the port count passed here is at
  // least 1.
  plan.cir_kbps = CalculateCirKbps(core.high_gb, static_cast<int64_t>(uplinks.size()));
  plan.update = NeedsQosLimitUpdate(current, uplinks, plan.cir_kbps);
  // Only the uplink ports' own rates tell a raise from a lowering.
  plan.lowering = plan.update && UplinkReferenceCirKbps(current, uplinks) > plan.cir_kbps;
  plan.shown.swip = core.switch_ip;
  if (!plan.update) return plan;
  for (const auto& port : uplinks) {
    std::optional<int64_t> cir;
    for (const auto& lr : current)  // a later entry for the name wins
      if (lr.if_name == port) cir = lr.cir;
    // A port missing from the read leaves cir empty, and an empty optional never equals a number,
    // so the port is listed with an empty current side. A port already at the target is left out.
    if (cir == plan.cir_kbps) continue;
    plan.shown.changes.push_back(
        {port, cir ? Strf("CIR %d", *cir) : "", Strf("CIR %d", plan.cir_kbps)});
  }
  if (plan.lowering)
    plan.shown.note = Strf("would lower after %d s, after a second read", task_delay);
  return plan;
}

Result<void> QosLimitTask::Fire(const Firing& f) {
  return QosLimitTask(f.tc, f.state.lowering).Run(f.deadline, f.task_delay);
}

// fail_ and server_fail_ share the alert title and differ in the logger they write to.
QosLimitTask::QosLimitTask(const TaskContext& tc, LoweringSlot& slot)
    : tc_(tc),
      slot_(slot),
      log_(WithTask("limitTask")),
      fail_(tc, log_, kLimitAlertTitle),
      server_fail_(tc, Std(), kLimitAlertTitle),
      guard_(tc, fail_),
      commit_(tc, log_, fail_) {}

Result<void> QosLimitTask::Run(const Context& deadline, int64_t task_delay) {
  log_.Infof("SetQosLimit Task starting for %s", tc_.kg_group());
  // An empty answer needs no handling here, since AskServer has logged the reason before returning
  // it.
  if (auto core = AskServer(deadline)) Sync(deadline, *core, task_delay);
  return Ok();
}

std::optional<KgSwitchQosLimit> QosLimitTask::AskServer(const Context& deadline) {
  const std::string& kg_name = tc_.kg_group();
  std::vector<KgSwitchInfo> answer;
  if (auto done =
          DoPost(tc_.Url(kPathGetHighGb), GetIpMacInfoReq{kg_name}, nullptr, &answer, &deadline);
      !done) {
    server_fail_.Log("", done.error(), "api Request For velmark/get_high_gb error: %v",
                     done.error());
    return std::nullopt;
  }
  if (answer.empty()) {
    server_fail_.Log("", Error("api Request For velmark/get_high_gb no data"),
                     "api Request For velmark/get_high_gb no data");
    return std::nullopt;
  }

  // The last valid core entry wins; any core entry with too little bandwidth
  // ends the run, even when another one is valid.
  std::optional<KgSwitchQosLimit> core;
  for (const auto& entry : answer) {
    // The type is tested before the bandwidth, so a low high_gb on an entry of another type does
    // not end the run.
    if (entry.switch_type != 1) continue;
    // The bound itself is excluded: 1 ends the run, 2 goes on. It is logged as information and not
    // as a failure.
    if (entry.high_gb <= 1) {
      log_.Infof("api Request For velmark/get_high_gb core switch high_gb must be greater than 1");
      return std::nullopt;
    }
    core = entry;
    core->kg_group.clear();  // the logged record has never carried the group
  }
  // core must be tested first, as an empty optional may not be dereferenced. Only the entry kept
  // last counts: if it has no uplinks, ports of an earlier core entry do not stand in for them.
  if (!core || core->uplink_ports.empty()) {
    fail_.Log("", MakeError("SetQosLimit Task Uplinks %s is empty", kg_name),
              "SetQosLimit Task Uplinks %s is empty", kg_name);
    return std::nullopt;
  }
  log_.Infof("SetQosLimit Task For %+v", *core);
  return core;
}

void QosLimitTask::Sync(const Context& deadline, const KgSwitchQosLimit& core, int64_t task_delay) {
  const std::string& kg_name = tc_.kg_group();
  const std::string& switch_ip = core.switch_ip;
  auto opened = tc_.Open(switch_ip);
  if (!opened) {
    fail_.AlertThenLog("SetQosLimit Task Init Netconf", kg_name, switch_ip, opened.error(),
                       "SetQosLimit Task init NetConf manager %s ip:%s failed: %s", kg_name,
                       switch_ip, opened.error());
    return;
  }
  // The session belongs to opened and so lasts through the wait in LowerLater, whose second read
  // and write use it as well.
  NetconfManager& nc = **opened;

  // Read.
  auto current = nc.GetInterfacesQosLr();
  if (!current) {
    fail_.Log(switch_ip, current.error(), "SetQosLimit Task GetInterfacesQosLimit %s failed: %s",
              kg_name, current.error());
    return;
  }
  // An empty read is flagged but does not end the step; the plan then treats the uplinks as having
  // no current CIR.
  if (current->empty()) {
    log_.Errorf("SetQosLimit Task GetInterfacesQosLimit is empty %s", kg_name);
    tc_.fx.Flagged(switch_ip, "no interface rate limit read");
  }
  if (deadline.done()) return;
  for (const auto& lr : *current)
    log_.Infof("SetQosLimit Task Start GetInterfacesQosLimit: name=%s cir=%d", lr.if_name, lr.cir);

  // Plan.
  const LimitPlan plan = PlanQosLimit(core, *current, task_delay);
  tc_.fx.Planned(plan.shown);
  if (!plan.update) {
    log_.Infof("SetQosLimit Task no need to SetQosLimit Task for %s", kg_name);
    return;
  }

  // Guards. A lowering's rate drop is judged on the read after its delay;
  // the check, which never waits, judges it on this one.
  const char* module = "SetQosLimit Task Update Interface Qos";
  auto refusal = guard_.Budget(plan.shown, HeldInterfaces(*current), "rate limits");
  // LowerLater returns before its own rate-drop guard when nothing is to be performed, so without
  // this branch a check would not show that refusal.
  if (!refusal && plan.lowering && !tc_.fx.Performs())
    refusal =
        guard_.RateDrop(switch_ip, LimitConfigsToWrite(core.uplink_ports, plan.cir_kbps), *current);
  if (refusal) {
    guard_.Refuse(*refusal, module, switch_ip, {"set-rate-limits"});
    return;
  }

  // Apply, then read back for the log.
  const bool wrote = plan.lowering ? LowerLater(deadline, nc, core, plan, task_delay)
                                   : RaiseNow(deadline, nc, core, plan);
  if (!wrote) return;
  auto after = nc.GetInterfacesQosLr();
  if (!after) {
    fail_.Log(switch_ip, after.error(),
              "SetQosLimit Task Ending GetInterfacesQosLimit %s failed: %s", kg_name,
              after.error());
    return;
  }
  for (const auto& lr : *after)
    log_.Infof("SetQosLimit Task End GetInterfacesQosLimit: name=%s cir=%d", lr.if_name, lr.cir);
  log_.Infof("SetQosLimit Task completed successfully for %s", kg_name);
}

bool QosLimitTask::RaiseNow(const Context& deadline, NetconfManager& nc,
                            const KgSwitchQosLimit& core, const LimitPlan& plan) {
  // Last look at the deadline before a raise; past it nothing is written and Sync skips the
  // closing read.
  if (deadline.done()) return false;
  if (CommitOutcome done = Write(nc, core, plan.cir_kbps); done.error) {
    // Only a failed edit is told here. For other errors of the commit this method just returns
    // false.
    if (done.edits_failed)
      fail_.AlertThenLog("SetQosLimit Task Update Interface Qos", tc_.kg_group(), core.switch_ip,
                         *done.error, "SetQosLimit Task Update qos limit task for %s failed: %s",
                         tc_.kg_group(), *done.error);
    return false;
  }
  return true;
}

// Takes the slot, waits, reads again, and writes only if a difference remains and the guard
// agrees. The target is still the one planned before the wait; only the switch is asked again, not
// the server.
bool QosLimitTask::LowerLater(const Context& deadline, NetconfManager& nc,
                              const KgSwitchQosLimit& core, const LimitPlan& plan,
                              int64_t task_delay) {
  // The check shows the lowering with its condition (the plan's note) and
  // neither waits nor reads again.
  if (!tc_.fx.Performs()) return false;
  const std::string& kg_name = tc_.kg_group();
  LoweringHold hold(slot_, task_delay);
  // A firing that finds the slot taken drops its lowering and does not queue it. With a delay of
  // 300 s, a firing that comes 60 s into the wait returns here without writing.
  if (!hold.held()) {
    log_.Warnf("SetQosLimit Task skip create timer on %s, reason: exist a running delay timer",
               kg_name);
    return false;
  }
  log_.Infof("SetQosLimit Task will running after %ds", task_delay);
  // The case numbers are positions in this list: 0 the application's end, 1 the deadline, and the
  // default the timer. Change the order only together with the cases.
  switch (WaitAny({&tc_.app, &deadline, &hold.timer()})) {
    case 0:
      log_.Infof("SetQosLimit Task cancelled, delay update qos limit stop on %s", kg_name);
      return false;
    case 1:
      return false;
    default:
      break;
  }

  log_.Infof("SetQosLimit Task Delay Timer expired, execute update qos limit on %s", kg_name);
  auto again = nc.GetInterfacesQosLr();
  if (!again) {
    fail_.Log(core.switch_ip, again.error(), "SetQosLimit Task GetInterfacesQosLimit %s failed: %s",
              kg_name, again.error());
    return false;
  }
  for (const auto& lr : *again)
    log_.Infof("SetQosLimit Task Delay Timer Start GetInterfacesQosLimit: name=%s cir=%d",
               lr.if_name, lr.cir);
  // If the ports have reached the target during the wait, there is nothing left to write.
  if (!NeedsQosLimitUpdate(*again, core.uplink_ports, plan.cir_kbps)) {
    log_.Infof("SetQosLimit Task Delay Timer no need to SetQosLimit Task for %s", kg_name);
    return false;
  }
  if (auto refusal = guard_.RateDrop(
          core.switch_ip, LimitConfigsToWrite(core.uplink_ports, plan.cir_kbps), *again)) {
    hold.Release();  // as after a write: the next firing may plan its own lowering
    guard_.Refuse(*refusal, "SetQosLimit Task Update Interface Qos", core.switch_ip,
                  {"set-rate-limits"});
    return false;
  }
  // The slot stays held during the write, so no other lowering can start until this one is
  // through.
  CommitOutcome written = Write(nc, core, plan.cir_kbps);
  hold.Release();  // before the alert: the next firing may plan its own lowering
  if (written.error) {
    if (written.edits_failed)
      fail_.AlertThenLog("SetQosLimit Task Update Interface Qos", kg_name, core.switch_ip,
                         *written.error,
                         "SetQosLimit Task Delay Timer Update qos limit task for %s failed: %s",
                         kg_name, *written.error);
    return false;
  }
  return true;
}

// Writes one CIR to every uplink port in a single edit, as one change; a
// failed edit is the caller's to tell.
CommitOutcome QosLimitTask::Write(NetconfManager& nc, const KgSwitchQosLimit& core,
                                  int64_t cir_kbps) {
  // Returned as a failed edit, so that callers alert as they would for a refused write, though
  // commit_ is not involved.
  if (core.uplink_ports.empty())
    return {.error = Error("no interfaces to update"), .edits_failed = true};
  // Built once, so the edit and the read-back comparison work from the same list.
  const std::vector<IfNameLimitConfig> configs = LimitConfigsToWrite(core.uplink_ports, cir_kbps);
  return commit_.Run(
      nc, tc_.kg_group(), core.switch_ip,
      [&] {
        return tc_.fx.Edit(core.switch_ip, "set-rate-limits",
                           [&] { return nc.SetInterfacesQosLr(configs); });
      },
      [&]() -> Result<void> {
        auto got = nc.GetInterfacesQosLr();
        if (!got) return Fail(MakeError("read back rate limits: %w", got.error()));
        if (auto differs = RateLimitsReadBackDiffer(configs, *got)) return Fail(*differs);
        return Ok();
      });
}

}  // namespace qos
