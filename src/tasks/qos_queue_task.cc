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
  plan.differ = NeedsQosQueueUpdate(sw.interfaces, current);
  plan.shown.swip = sw.swip;
  if (plan.differ.empty()) return plan;
  plan.write = DsConfigsToWrite(sw.interfaces);
  for (const auto& want : plan.differ) {
    Change c{want.name, "", want.ds};
    for (const auto& have : current)  // a later entry for the name wins
      if (have.if_name == want.name) c.current = have.ds_name;
    plan.shown.changes.push_back(std::move(c));
  }
  return plan;
}

Result<void> QosQueueTask::Fire(const Firing& f) { return QosQueueTask(f.tc).Run(f.deadline); }

QosQueueTask::QosQueueTask(const TaskContext& tc)
    : tc_(tc), log_(WithTask("queueTask")), fail_(tc, log_, kQueueAlertTitle) {}

Result<void> QosQueueTask::Run(const Context& deadline) {
  const std::string& kg_name = tc_.kg_group();
  log_.Infof("SetQosDsQueue Task starting for %s", kg_name);

  KgInterfaceResp answer;
  if (auto done = DoPOST(tc_.Url(kPathGetInterfaceDs), GetIpMacInfoReq{kg_name}, nullptr, &answer,
                         &deadline);
      !done) {
    fail_.Log("", done.error(), "Api Request For velmark/get_interface_ds error: %v", done.error());
    return Ok();
  }
  log_.Infof("SetQosDsQueue Task Api Request For velmark/get_interface_ds %+v", answer);
  if (answer.switches.empty()) {
    fail_.Log("", Error("api Request For velmark/get_interface_ds no data"),
              "api Request For velmark/get_interface_ds no data");
    return Ok();
  }
  // The one deadline check: once switches are being handled, the run goes
  // through the whole list.
  if (deadline.done()) return Ok();

  // Switch after switch, or with maxParallelSessions several at once; the
  // result is that of the last switch in the server's order that had a step.
  Result<void> result;
  RunInOrder(
      answer.switches.size(), tc_.parallel_sessions(),
      [&](size_t i) -> std::optional<Result<void>> {
        const KgInterfaceSwitchInfo& sw = answer.switches[i];
        if (sw.interfaces.empty()) {
          log_.Infof("SetQosDsQueue Task no need set qos for %s", sw.swip);
          tc_.fx.Planned(SwitchPlan{.swip = sw.swip});
          return std::nullopt;  // no step
        }
        return Sync(kg_name, sw);
      },
      [&](size_t, std::optional<Result<void>> step) {
        if (step) result = std::move(*step);
        return true;
      });
  log_.Infof("SetQosDsQueue Task ending for %s", kg_name);
  return result;
}

Result<void> QosQueueTask::Sync(const std::string& kg_name, const KgInterfaceSwitchInfo& sw) {
  auto opened = tc_.Open(sw.swip);
  if (!opened) {
    fail_.AlertThenLog("SetQosDsQueue Task Init NetConf", kg_name, sw.swip, opened.error(),
                       "SetQosDsQueue Task Init NetConf Manager for %s (IP: %s) failed: %s",
                       kg_name, sw.swip, opened.error());
    return Fail(opened.error());
  }
  NetconfManager& manager = **opened;

  // The levels are read before the plan ("Start") and again after a write
  // ("End"); a failed read is logged and ends this switch's step.
  auto read_levels = [&](const char* when) {
    auto levels = manager.GetInterfaceDsLevel();
    if (!levels) {
      fail_.Log(sw.swip, levels.error(),
                "SetQosDsQueue Task %s GetInterfaceDsLevel for %s (IP: %s) failed: %s", when,
                kg_name, sw.swip, levels.error());
      return levels;
    }
    if (levels->empty() && std::string_view(when) == "Start")
      log_.Infof("SetQosDsQueue Task Start GetInterfaceDsLevel is empty for %s", kg_name);
    for (const auto& ds : *levels)
      log_.Infof("SetQosDsQueue Task %s Get Interface Ds Level - Switch: %s, Name: %s, Ds: %s",
                 when, sw.swip, ds.if_name, ds.ds_name);
    return levels;
  };

  // Read.
  auto current = read_levels("Start");
  if (!current) return Fail(current.error());

  // Plan.
  const QueuePlan plan = PlanQosQueue(sw, *current);
  tc_.fx.Planned(plan.shown);
  if (plan.differ.empty()) {
    log_.Infof("SetQosDsQueue Task No need to set Qos Queue for %s (IP: %s)", kg_name, sw.swip);
    return Ok();
  }
  log_.Infof("SetQosDsQueue Task Update Qos Queue for %s (IP: %s) differ interface with ds: %+v",
             kg_name, sw.swip, plan.differ);

  // Apply.
  if (auto written = tc_.fx.Edit(sw.swip, "set-ds-trust",
                                 [&] { return manager.SetInterfacesDsLevel(plan.write); });
      !written) {
    const Error& err = written.error();
    fail_.AlertThenLog("SetQosDsQueue Task Update Qos Queue", kg_name, sw.swip, err,
                       "SetQosDsQueue Task Update Qos Queue for %s (IP: %s) failed: %s", kg_name,
                       sw.swip, err);
    return Fail(err);
  }

  if (auto after = read_levels("End"); !after) return Fail(after.error());
  return Ok();
}

}  // namespace qos
