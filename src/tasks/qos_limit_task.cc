#include "tasks/qos_limit_task.h"

#include "base/strf.h"
#include "http/client.h"
#include "tasks/limit_queue_logic.h"

namespace qos {
namespace {

constexpr const char* kLimitAlertTitle = "Qos限速任务";

}  // namespace

LimitPlan PlanQosLimit(const KgSwitchQosLimit& core, const std::vector<QosIfLr>& current,
                       int64_t taskDelay) {
  const auto& uplinks = core.UplinkPorts;
  LimitPlan plan;
  plan.cirKbps = calculateCirKbps(core.HighGb, static_cast<int64_t>(uplinks.size()));
  plan.update = needsQosLimitUpdate(current, uplinks, plan.cirKbps);
  // Only the uplink ports' own rates tell a raise from a lowering.
  plan.lowering = plan.update && uplinkReferenceCirKbps(current, uplinks) > plan.cirKbps;
  plan.shown.swip = core.SwitchIP;
  if (!plan.update) return plan;
  for (const auto& port : uplinks) {
    std::optional<int64_t> cir;
    for (const auto& lr : current)  // a later entry for the name wins
      if (lr.IfName == port) cir = lr.Cir;
    if (cir == plan.cirKbps) continue;
    plan.shown.changes.push_back(
        {port, cir ? strf("CIR %d", *cir) : "", strf("CIR %d", plan.cirKbps)});
  }
  if (plan.lowering)
    plan.shown.note = strf("would lower after %d s, after a second read", taskDelay);
  return plan;
}

LoweringHold::LoweringHold(LoweringSlot& slot, int64_t delaySeconds) : slot_(slot) {
  // Test and store under one hold, so at most one lowering waits.
  MutexLock hold(slot_.mu);
  if (slot_.timer) return;
  timer_ = Context::WithTimeout(Context::Background(), BoundedSeconds(delaySeconds));
  slot_.timer = *timer_;
}

void LoweringHold::Release() {
  if (!timer_) return;
  timer_->cancel();
  timer_.reset();
  MutexLock hold(slot_.mu);
  slot_.timer.reset();
}

QosLimitTask::QosLimitTask(const TaskContext& tc, LoweringSlot& slot)
    : tc_(tc), slot_(slot), log_(WithTask("limitTask")) {}

Result<void> QosLimitTask::Run(const Context& deadline, int64_t taskDelay) {
  log_.Infof("SetQosLimit Task starting for %s", tc_.kgGroup());
  if (auto core = AskServer(deadline)) Sync(deadline, *core, taskDelay);
  return Ok();
}

std::optional<KgSwitchQosLimit> QosLimitTask::AskServer(const Context& deadline) {
  const std::string& kgName = tc_.kgGroup();
  std::vector<KgSwitchInfo> answer;
  if (auto done =
          DoPOST(tc_.Url(kPathGetHighGb), GetIpMacInfoReq{kgName}, nullptr, &answer, &deadline);
      !done) {
    Std().Errorf("api Request For velmark/get_high_gb error: %v", done.error());
    tc_.fx.Failed("", done.error());
    return std::nullopt;
  }
  if (answer.empty()) {
    Std().Errorf("api Request For velmark/get_high_gb no data");
    tc_.fx.Failed("", Error("api Request For velmark/get_high_gb no data"));
    return std::nullopt;
  }

  // The last valid core entry wins; any core entry with too little bandwidth
  // ends the run, even when another one is valid.
  std::optional<KgSwitchQosLimit> core;
  for (const auto& entry : answer) {
    if (entry.SwitchType != 1) continue;
    if (entry.HighGb <= 1) {
      log_.Infof("api Request For velmark/get_high_gb core switch high_gb must be greater than 1");
      return std::nullopt;
    }
    core = KgSwitchQosLimit{.SwitchName = entry.SwitchName,
                            .SwitchType = entry.SwitchType,
                            .SwitchIP = entry.SwitchIP,
                            .HighGb = entry.HighGb,
                            .UplinkPorts = entry.UplinkPorts};
  }
  if (!core || core->UplinkPorts.empty()) {
    log_.Errorf("SetQosLimit Task Uplinks %s is empty", kgName);
    tc_.fx.Failed("", Errorf("SetQosLimit Task Uplinks %s is empty", kgName));
    return std::nullopt;
  }
  log_.Infof("SetQosLimit Task For %+v", *core);
  return core;
}

void QosLimitTask::Sync(const Context& deadline, const KgSwitchQosLimit& core, int64_t taskDelay) {
  const std::string& kgName = tc_.kgGroup();
  const std::string& switchIp = core.SwitchIP;
  auto opened = tc_.Open(switchIp);
  if (!opened) {
    tc_.fx.Alert(kLimitAlertTitle, "SetQosLimit Task Init Netconf", kgName, switchIp,
                 opened.error().text());
    log_.Errorf("SetQosLimit Task init NetConf manager %s ip:%s failed: %s", kgName, switchIp,
                opened.error());
    tc_.fx.Failed(switchIp, opened.error());
    return;
  }
  NetconfManager& nc = **opened;

  // Read.
  auto current = nc.GetInterfacesQosLR();
  if (!current) {
    log_.Errorf("SetQosLimit Task GetInterfacesQosLimit %s failed: %s", kgName, current.error());
    tc_.fx.Failed(switchIp, current.error());
    return;
  }
  if (current->empty()) log_.Errorf("SetQosLimit Task GetInterfacesQosLimit is empty %s", kgName);
  if (deadline.done()) return;
  for (const auto& lr : *current)
    log_.Infof("SetQosLimit Task Start GetInterfacesQosLimit: name=%s cir=%d", lr.IfName, lr.Cir);

  // Plan.
  const LimitPlan plan = PlanQosLimit(core, *current, taskDelay);
  tc_.fx.Planned(plan.shown);
  if (!plan.update) {
    log_.Infof("SetQosLimit Task no need to SetQosLimit Task for %s", kgName);
    return;
  }

  // Apply, then read back for the log.
  const bool wrote = plan.lowering ? LowerLater(deadline, nc, core, plan, taskDelay)
                                   : RaiseNow(deadline, nc, core, plan);
  if (!wrote) return;
  auto after = nc.GetInterfacesQosLR();
  if (!after) {
    log_.Errorf("SetQosLimit Task Ending GetInterfacesQosLimit %s failed: %s", kgName,
                after.error());
    tc_.fx.Failed(switchIp, after.error());
    return;
  }
  for (const auto& lr : *after)
    log_.Infof("SetQosLimit Task End GetInterfacesQosLimit: name=%s cir=%d", lr.IfName, lr.Cir);
  log_.Infof("SetQosLimit Task completed successfully for %s", kgName);
}

bool QosLimitTask::RaiseNow(const Context& deadline, NetconfManager& nc,
                            const KgSwitchQosLimit& core, const LimitPlan& plan) {
  if (deadline.done()) return false;
  if (auto done = Write(nc, core, plan.cirKbps); !done) {
    tc_.fx.Alert(kLimitAlertTitle, "SetQosLimit Task Update Interface Qos", tc_.kgGroup(),
                 core.SwitchIP, done.error().text());
    log_.Errorf("SetQosLimit Task Update qos limit task for %s failed: %s", tc_.kgGroup(),
                done.error());
    tc_.fx.Failed(core.SwitchIP, done.error());
    return false;
  }
  return true;
}

bool QosLimitTask::LowerLater(const Context& deadline, NetconfManager& nc,
                              const KgSwitchQosLimit& core, const LimitPlan& plan,
                              int64_t taskDelay) {
  // The check shows the lowering with its condition (the plan's note) and
  // neither waits nor reads again.
  if (!tc_.fx.Performs()) return false;
  const std::string& kgName = tc_.kgGroup();
  LoweringHold hold(slot_, taskDelay);
  if (!hold.held()) {
    log_.Warnf("SetQosLimit Task skip create timer on %s, reason: exist a running delay timer",
               kgName);
    return false;
  }
  log_.Infof("SetQosLimit Task will running after %ds", taskDelay);
  switch (WaitAny({&tc_.app, &deadline, &hold.timer()})) {
    case 0:
      log_.Infof("SetQosLimit Task cancelled, delay update qos limit stop on %s", kgName);
      return false;
    case 1:
      return false;
    default:
      break;
  }

  log_.Infof("SetQosLimit Task Delay Timer expired, execute update qos limit on %s", kgName);
  auto again = nc.GetInterfacesQosLR();
  if (!again) {
    log_.Errorf("SetQosLimit Task GetInterfacesQosLimit %s failed: %s", kgName, again.error());
    tc_.fx.Failed(core.SwitchIP, again.error());
    return false;
  }
  for (const auto& lr : *again)
    log_.Infof("SetQosLimit Task Delay Timer Start GetInterfacesQosLimit: name=%s cir=%d",
               lr.IfName, lr.Cir);
  if (!needsQosLimitUpdate(*again, core.UplinkPorts, plan.cirKbps)) {
    log_.Infof("SetQosLimit Task Delay Timer no need to SetQosLimit Task for %s", kgName);
    return false;
  }
  Result<void> written = Write(nc, core, plan.cirKbps);
  hold.Release();  // before the alert: the next firing may plan its own lowering
  if (!written) {
    tc_.fx.Alert(kLimitAlertTitle, "SetQosLimit Task Update Interface Qos", kgName, core.SwitchIP,
                 written.error().text());
    log_.Errorf("SetQosLimit Task Delay Timer Update qos limit task for %s failed: %s", kgName,
                written.error());
    tc_.fx.Failed(core.SwitchIP, written.error());
    return false;
  }
  return true;
}

// Writes one CIR to every uplink port in a single edit.
Result<void> QosLimitTask::Write(NetconfManager& nc, const KgSwitchQosLimit& core,
                                 int64_t cirKbps) {
  if (core.UplinkPorts.empty()) return Fail(Error("no interfaces to update"));
  auto written = tc_.fx.Edit(
      [&] { return nc.SetInterfacesQosLR(limitConfigsToWrite(core.UplinkPorts, cirKbps)); });
  if (!written) return Fail(written.error());
  return Ok();
}

}  // namespace qos
