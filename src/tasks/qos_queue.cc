// QosQueue: makes the listed interfaces of every switch trust the DS domain
// the central server names. A switch is written only when something differs,
// and then with its whole wanted list in one edit.
#include <string>
#include <vector>

#include "alert/dingtalk.h"
#include "http/client.h"
#include "log/logger.h"
#include "tasks/limit_queue_logic.h"
#include "tasks/qos_task.h"

namespace qos {
namespace {

constexpr const char* kQueueAlertTitle = "Qos队列任务";

// Writes the wanted list in one edit; entries without a DS domain are left out.
MaybeError updateQosQueue(NetconfManager& manager,
                          const std::vector<InterfaceWithDs>& interfacesDs) {
  if (interfacesDs.empty()) return Error("no interfaces to update");
  auto written = manager.SetInterfacesDsLevel(dsConfigsToWrite(interfacesDs));
  if (!written) return written.error();
  return std::nullopt;
}

struct SessionCloser {
  NetconfManager& manager;
  ~SessionCloser() { manager.Close(); }
};

}  // namespace

MaybeError QosTask::SetQosDsQueue(const Context& timeoutCtx) {
  Logger& log = WithTask("queueTask");
  const std::string& kgName = Cfg.NetConfUserConfig_.KgGroup;
  log.Infof("SetQosDsQueue Task starting for %s", kgName);

  KgInterfaceResp answer;
  if (auto err = DoPOST(Cfg.SwitchQosServer_.Url + kPathGetInterfaceDs, GetIpMacInfoReq{kgName},
                        nullptr, &answer, &timeoutCtx)) {
    log.Errorf("Api Request For velmark/get_interface_ds error: %v", *err);
    return std::nullopt;
  }
  log.Infof("SetQosDsQueue Task Api Request For velmark/get_interface_ds %+v", answer);
  if (answer.Switches.empty()) {
    log.Errorf("api Request For velmark/get_interface_ds no data");
    return std::nullopt;
  }
  // The one deadline check: once switches are being handled, the run goes
  // through the whole list.
  if (timeoutCtx.done()) return std::nullopt;

  MaybeError result;
  for (const auto& sw : answer.Switches) {
    if (sw.Interfaces.empty()) {
      log.Infof("SetQosDsQueue Task no need set qos for %s", sw.Swip);
      continue;
    }
    result = processSwitchQosQueue(timeoutCtx, kgName, sw);
  }
  log.Infof("SetQosDsQueue Task ending for %s", kgName);
  return result;
}

MaybeError QosTask::processSwitchQosQueue(const Context&, const std::string& kgName,
                                          const KgInterfaceSwitchInfo& sw) {
  Logger& log = WithTask("queueTask");
  auto opened = initNetconfManager(sw.Swip);
  if (!opened) {
    SendDingTalkNotificationFormat(Cfg, kQueueAlertTitle, "SetQosDsQueue Task Init NetConf", kgName,
                                   sw.Swip, opened.error().text());
    log.Errorf("SetQosDsQueue Task Init NetConf Manager for %s (IP: %s) failed: %s", kgName,
               sw.Swip, opened.error());
    return opened.error();
  }
  NetconfManager& manager = **opened;
  SessionCloser closer{manager};

  auto current = manager.GetInterfaceDsLevel();
  if (!current) {
    log.Errorf("SetQosDsQueue Task Start GetInterfaceDsLevel for %s (IP: %s) failed: %s", kgName,
               sw.Swip, current.error());
    return current.error();
  }
  if (current->empty())
    log.Infof("SetQosDsQueue Task Start GetInterfaceDsLevel is empty for %s", kgName);
  for (const auto& ds : *current)
    log.Infof("SetQosDsQueue Task Start Get Interface Ds Level - Switch: %s, Name: %s, Ds: %s",
              sw.Swip, ds.IfName, ds.DsName);

  const auto diff = needsQosQueueUpdate(sw.Interfaces, *current);
  if (diff.empty()) {
    log.Infof("SetQosDsQueue Task No need to set Qos Queue for %s (IP: %s)", kgName, sw.Swip);
    return std::nullopt;
  }
  log.Infof("SetQosDsQueue Task Update Qos Queue for %s (IP: %s) differ interface with ds: %+v",
            kgName, sw.Swip, diff);

  if (auto err = updateQosQueue(manager, sw.Interfaces)) {
    SendDingTalkNotificationFormat(Cfg, kQueueAlertTitle, "SetQosDsQueue Task Update Qos Queue",
                                   kgName, sw.Swip, err->text());
    log.Errorf("SetQosDsQueue Task Update Qos Queue for %s (IP: %s) failed: %s", kgName, sw.Swip,
               *err);
    return err;
  }

  auto after = manager.GetInterfaceDsLevel();
  if (!after) {
    log.Errorf("SetQosDsQueue Task End GetInterfaceDsLevel for %s (IP: %s) failed: %s", kgName,
               sw.Swip, after.error());
    return after.error();
  }
  for (const auto& ds : *after)
    log.Infof("SetQosDsQueue Task End Get Interface Ds Level - Switch: %s, Name: %s, Ds: %s",
              sw.Swip, ds.IfName, ds.DsName);
  return std::nullopt;
}

}  // namespace qos
