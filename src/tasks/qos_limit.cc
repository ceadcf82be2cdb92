// QosLimit: keeps the rate limit of the core switch's uplink ports at the
// bandwidth the central server grants, split evenly over the ports. A raise is
// written at once; a lowering waits taskDelay seconds (one at a time across
// all runs, through limitTimer) and is written only if a second look at the
// switch still shows a difference.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "alert/dingtalk.h"
#include "http/client.h"
#include "log/logger.h"
#include "tasks/limit_queue_logic.h"
#include "tasks/qos_task.h"

namespace qos {
namespace {

constexpr const char* kLimitAlertTitle = "Qos限速任务";

// Writes one CIR to every listed interface in a single edit.
MaybeError updateInterfacesQos(NetconfManager& manager, const std::vector<std::string>& interfaces,
                               int64_t cirKbps) {
  if (interfaces.empty()) return Error("no interfaces to update");
  auto written = manager.SetInterfacesQosLR(limitConfigsToWrite(interfaces, cirKbps));
  if (!written) return written.error();
  return std::nullopt;
}

// Closes the session on every way out of the run.
struct SessionCloser {
  NetconfManager& manager;
  ~SessionCloser() { manager.Close(); }
};

}  // namespace

MaybeError QosTask::SetQosLimitTask(const Context& timeOutCtx, int64_t taskDelay) {
  Logger& log = WithTask("limitTask");
  const std::string& kgName = Cfg.NetConfUserConfig_.KgGroup;
  log.Infof("SetQosLimit Task starting for %s", kgName);

  std::vector<KgSwitchInfo> answer;
  if (auto err = DoPOST(Cfg.SwitchQosServer_.Url + kPathGetHighGb, GetIpMacInfoReq{kgName}, nullptr,
                        &answer, &timeOutCtx)) {
    Std().Errorf("api Request For velmark/get_high_gb error: %v", *err);
    return std::nullopt;
  }
  if (answer.empty()) {
    Std().Errorf("api Request For velmark/get_high_gb no data");
    return std::nullopt;
  }

  // The last valid core entry wins; any core entry with too little bandwidth
  // ends the run, even when another one is valid.
  std::optional<KgSwitchQosLimit> core;
  for (const auto& entry : answer) {
    if (entry.SwitchType != 1) continue;
    if (entry.HighGb <= 1) {
      log.Infof("api Request For velmark/get_high_gb core switch high_gb must be greater than 1");
      return std::nullopt;
    }
    core = KgSwitchQosLimit{.SwitchName = entry.SwitchName,
                            .SwitchType = entry.SwitchType,
                            .SwitchIP = entry.SwitchIP,
                            .HighGb = entry.HighGb,
                            .UplinkPorts = entry.UplinkPorts};
  }
  if (!core || core->UplinkPorts.empty()) {
    log.Errorf("SetQosLimit Task Uplinks %s is empty", kgName);
    return std::nullopt;
  }
  log.Infof("SetQosLimit Task For %+v", *core);
  const std::string& switchIp = core->SwitchIP;
  const std::vector<std::string>& uplinks = core->UplinkPorts;

  auto opened = initNetconfManager(switchIp);
  if (!opened) {
    SendDingTalkNotificationFormat(Cfg, kLimitAlertTitle, "SetQosLimit Task Init Netconf", kgName,
                                   switchIp, opened.error().text());
    log.Errorf("SetQosLimit Task init NetConf manager %s ip:%s failed: %s", kgName, switchIp,
               opened.error());
    return std::nullopt;
  }
  NetconfManager& manager = **opened;
  SessionCloser closer{manager};

  auto current = manager.GetInterfacesQosLR();
  if (!current) {
    log.Errorf("SetQosLimit Task GetInterfacesQosLimit %s failed: %s", kgName, current.error());
    return std::nullopt;
  }
  if (current->empty()) log.Errorf("SetQosLimit Task GetInterfacesQosLimit is empty %s", kgName);
  if (timeOutCtx.done()) return std::nullopt;

  // Only the uplink ports' own rates tell a raise from a lowering.
  const int64_t curCirKbs = uplinkReferenceCirKbps(*current, uplinks);
  for (const auto& lr : *current)
    log.Infof("SetQosLimit Task Start GetInterfacesQosLimit: name=%s cir=%d", lr.IfName, lr.Cir);

  const int64_t cirKbps = calculateCirKbps(core->HighGb, static_cast<int64_t>(uplinks.size()));
  if (!needsQosLimitUpdate(*current, uplinks, cirKbps)) {
    log.Infof("SetQosLimit Task no need to SetQosLimit Task for %s", kgName);
    return std::nullopt;
  }

  if (curCirKbs <= cirKbps) {
    if (timeOutCtx.done()) return std::nullopt;
    if (auto err = updateInterfacesQos(manager, uplinks, cirKbps)) {
      SendDingTalkNotificationFormat(Cfg, kLimitAlertTitle, "SetQosLimit Task Update Interface Qos",
                                     kgName, switchIp, err->text());
      log.Errorf("SetQosLimit Task Update qos limit task for %s failed: %s", kgName, *err);
      return std::nullopt;
    }
  } else {
    // Test and store under one hold, so at most one lowering waits.
    std::optional<Context> timer;
    {
      MutexLock hold(limitMu);
      if (!limitTimer) {
        timer = Context::WithTimeout(Context::Background(), BoundedSeconds(taskDelay));
        limitTimer = *timer;
      }
    }
    if (!timer) {
      log.Warnf("SetQosLimit Task skip create timer on %s, reason: exist a running delay timer",
                kgName);
      return std::nullopt;
    }
    log.Infof("SetQosLimit Task will running after %ds", taskDelay);
    auto releaseSlot = [&] {
      timer->cancel();
      MutexLock hold(limitMu);
      limitTimer.reset();
    };

    switch (WaitAny({&Ctx, &timeOutCtx, &*timer})) {
      case 0:
        log.Infof("SetQosLimit Task cancelled, delay update qos limit stop on %s", kgName);
        releaseSlot();
        return std::nullopt;
      case 1:
        releaseSlot();
        return std::nullopt;
      default:
        break;
    }

    log.Infof("SetQosLimit Task Delay Timer expired, execute update qos limit on %s", kgName);
    auto again = manager.GetInterfacesQosLR();
    if (!again) {
      log.Errorf("SetQosLimit Task GetInterfacesQosLimit %s failed: %s", kgName, again.error());
      releaseSlot();
      return std::nullopt;
    }
    for (const auto& lr : *again)
      log.Infof("SetQosLimit Task Delay Timer Start GetInterfacesQosLimit: name=%s cir=%d",
                lr.IfName, lr.Cir);
    if (!needsQosLimitUpdate(*again, uplinks, cirKbps)) {
      log.Infof("SetQosLimit Task Delay Timer no need to SetQosLimit Task for %s", kgName);
      releaseSlot();
      return std::nullopt;
    }
    MaybeError err = updateInterfacesQos(manager, uplinks, cirKbps);
    releaseSlot();
    if (err) {
      SendDingTalkNotificationFormat(Cfg, kLimitAlertTitle, "SetQosLimit Task Update Interface Qos",
                                     kgName, switchIp, err->text());
      log.Errorf("SetQosLimit Task Delay Timer Update qos limit task for %s failed: %s", kgName,
                 *err);
      return std::nullopt;
    }
  }

  auto after = manager.GetInterfacesQosLR();
  if (!after) {
    log.Errorf("SetQosLimit Task Ending GetInterfacesQosLimit %s failed: %s", kgName,
               after.error());
    return std::nullopt;
  }
  for (const auto& lr : *after)
    log.Infof("SetQosLimit Task End GetInterfacesQosLimit: name=%s cir=%d", lr.IfName, lr.Cir);
  log.Infof("SetQosLimit Task completed successfully for %s", kgName);
  return std::nullopt;
}

}  // namespace qos
