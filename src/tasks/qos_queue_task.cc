#include "tasks/qos_queue_task.h"

#include <optional>
#include <string_view>

#include "base/ordered_steps.h"
#include "http/client.h"
#include "tasks/limit_queue_logic.h"

namespace qos {
namespace {

constexpr const char* kQueueAlertTitle = "Qos队列任务";

}  // namespace

QueuePlan PlanQosQueue(const KgInterfaceSwitchInfo& sw, const std::vector<InterfaceDs>& current) {
  QueuePlan plan;
  plan.differ = needsQosQueueUpdate(sw.Interfaces, current);
  plan.shown.swip = sw.Swip;
  if (plan.differ.empty()) return plan;
  plan.write = dsConfigsToWrite(sw.Interfaces);
  for (const auto& want : plan.differ) {
    Change c{want.Name, "", want.Ds};
    for (const auto& have : current)  // a later entry for the name wins
      if (have.IfName == want.Name) c.current = have.DsName;
    plan.shown.changes.push_back(std::move(c));
  }
  return plan;
}

QosQueueTask::QosQueueTask(const TaskContext& tc) : tc_(tc), log_(WithTask("queueTask")) {}

Result<void> QosQueueTask::Run(const Context& deadline) {
  const std::string& kgName = tc_.kgGroup();
  log_.Infof("SetQosDsQueue Task starting for %s", kgName);

  KgInterfaceResp answer;
  if (auto done = DoPOST(tc_.Url(kPathGetInterfaceDs), GetIpMacInfoReq{kgName}, nullptr, &answer,
                         &deadline);
      !done) {
    log_.Errorf("Api Request For velmark/get_interface_ds error: %v", done.error());
    tc_.fx.Failed("", done.error());
    return Ok();
  }
  log_.Infof("SetQosDsQueue Task Api Request For velmark/get_interface_ds %+v", answer);
  if (answer.Switches.empty()) {
    log_.Errorf("api Request For velmark/get_interface_ds no data");
    tc_.fx.Failed("", Error("api Request For velmark/get_interface_ds no data"));
    return Ok();
  }
  // The one deadline check: once switches are being handled, the run goes
  // through the whole list.
  if (deadline.done()) return Ok();

  // Switch after switch, or with maxParallelSessions several at once; the
  // result is that of the last switch in the server's order that had a step.
  Result<void> result;
  RunInOrder(
      answer.Switches.size(), tc_.parallelSessions(),
      [&](size_t i) -> std::optional<Result<void>> {
        const KgInterfaceSwitchInfo& sw = answer.Switches[i];
        if (sw.Interfaces.empty()) {
          log_.Infof("SetQosDsQueue Task no need set qos for %s", sw.Swip);
          tc_.fx.Planned(SwitchPlan{.swip = sw.Swip});
          return std::nullopt;  // no step
        }
        return Sync(kgName, sw);
      },
      [&](size_t, std::optional<Result<void>> step) {
        if (step) result = std::move(*step);
        return true;
      });
  log_.Infof("SetQosDsQueue Task ending for %s", kgName);
  return result;
}

Result<void> QosQueueTask::Sync(const std::string& kgName, const KgInterfaceSwitchInfo& sw) {
  auto opened = tc_.Open(sw.Swip);
  if (!opened) {
    tc_.fx.Alert(kQueueAlertTitle, "SetQosDsQueue Task Init NetConf", kgName, sw.Swip,
                 opened.error().text());
    log_.Errorf("SetQosDsQueue Task Init NetConf Manager for %s (IP: %s) failed: %s", kgName,
                sw.Swip, opened.error());
    tc_.fx.Failed(sw.Swip, opened.error());
    return Fail(opened.error());
  }
  NetconfManager& manager = **opened;

  // The levels are read before the plan ("Start") and again after a write
  // ("End"); a failed read is logged and ends this switch's step.
  auto readLevels = [&](const char* when) {
    auto levels = manager.GetInterfaceDsLevel();
    if (!levels) {
      log_.Errorf("SetQosDsQueue Task %s GetInterfaceDsLevel for %s (IP: %s) failed: %s", when,
                  kgName, sw.Swip, levels.error());
      tc_.fx.Failed(sw.Swip, levels.error());
      return levels;
    }
    if (levels->empty() && std::string_view(when) == "Start")
      log_.Infof("SetQosDsQueue Task Start GetInterfaceDsLevel is empty for %s", kgName);
    for (const auto& ds : *levels)
      log_.Infof("SetQosDsQueue Task %s Get Interface Ds Level - Switch: %s, Name: %s, Ds: %s",
                 when, sw.Swip, ds.IfName, ds.DsName);
    return levels;
  };

  // Read.
  auto current = readLevels("Start");
  if (!current) return Fail(current.error());

  // Plan.
  const QueuePlan plan = PlanQosQueue(sw, *current);
  tc_.fx.Planned(plan.shown);
  if (plan.differ.empty()) {
    log_.Infof("SetQosDsQueue Task No need to set Qos Queue for %s (IP: %s)", kgName, sw.Swip);
    return Ok();
  }
  log_.Infof("SetQosDsQueue Task Update Qos Queue for %s (IP: %s) differ interface with ds: %+v",
             kgName, sw.Swip, plan.differ);

  // Apply.
  if (auto written = tc_.fx.Edit([&] { return manager.SetInterfacesDsLevel(plan.write); });
      !written) {
    const Error& err = written.error();
    tc_.fx.Alert(kQueueAlertTitle, "SetQosDsQueue Task Update Qos Queue", kgName, sw.Swip,
                 err.text());
    log_.Errorf("SetQosDsQueue Task Update Qos Queue for %s (IP: %s) failed: %s", kgName, sw.Swip,
                err);
    tc_.fx.Failed(sw.Swip, err);
    return Fail(err);
  }

  if (auto after = readLevels("End"); !after) return Fail(after.error());
  return Ok();
}

}  // namespace qos
