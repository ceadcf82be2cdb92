/*
 * Sets the DS trust of interfaces on the switches the server lists, writing to a switch only if
 * something on it differs. Run fetches the list and sends each switch through SyncAt to Sync,
 * which reads, plans, consults the guard, writes and reads back. With a canary configured,
 * RunCanary first works through the list alone until one switch has been written and its levels
 * compared; RunInOrder takes the rest. Step carries the written and re-read levels from Sync to
 * RunCanary, and failed_ is the failure count that all switches of the firing share.
 */
#include "tasks/qos_queue_task.h"

#include <map>
#include <optional>
#include <string_view>

#include "base/ordered_steps.h"
#include "http/client.h"
#include "tasks/limit_queue_logic.h"

namespace qos {
namespace {

constexpr const char* kQueueAlertTitle = "Qos队列任务";

}  // namespace

// The differing interfaces decide whether to write, but the write list is built from all the
// wanted ones. With 5 interfaces wanted and 1 differing, shown has 1 change while write is made
// from all 5.
QueuePlan PlanQosQueue(const KgInterfaceSwitchInfo& sw, const std::vector<InterfaceDs>& current) {
  QueuePlan plan;
  plan.differ = NeedsQosQueueUpdate(sw.interfaces, current);
  plan.shown.swip = sw.swip;
  if (plan.differ.empty()) return plan;
  plan.write = DsConfigsToWrite(sw.interfaces);
  for (const auto& want : plan.differ) {
    // The current side stays empty if the switch's read has no entry for the interface.
    Change c{want.name, "", want.ds};
    for (const auto& have : current)  // a later entry for the name wins
      if (have.if_name == want.name) c.current = have.ds_name;
    plan.shown.changes.push_back(std::move(c));
  }
  return plan;
}

// Returns the first difference found, or nullopt. Interfaces that were read but not written are
// ignored. If A, B and A are written, the entry at index 0 is skipped because the last index for A
// is 2, and only the later A is compared.
std::optional<Error> ReadBackDiffers(const std::vector<IfNameDsConfig>& written,
                                     const std::vector<InterfaceDs>& read_back) {
  // The switch applies the entries in order: an interface written twice
  // holds its later entry, the one the plan wants too.
  std::map<std::string_view, size_t> last;
  // The keys are views into the strings of written, so the map is valid only while that vector
  // stays unchanged.
  for (size_t i = 0; i < written.size(); ++i) last[written[i].if_name] = i;
  for (size_t i = 0; i < written.size(); ++i) {
    const IfNameDsConfig& w = written[i];
    if (last[w.if_name] != i) continue;
    const InterfaceDs* held = nullptr;
    for (const auto& r : read_back)  // a later entry for the name wins
      if (r.if_name == w.if_name) held = &r;
    // An interface that is missing from the read counts as a difference, just like a wrong level.
    if (!held) return MakeError("read back without %s where %s was written", w.if_name, w.ds_name);
    if (held->ds_name != w.ds_name)
      return MakeError("read back %s as %s where %s was written", w.if_name, held->ds_name,
                       w.ds_name);
  }
  return std::nullopt;
}

Result<void> QosQueueTask::Fire(const Firing& f) { return QosQueueTask(f.tc).Run(f.deadline); }

// The failure count lives in the task, and Fire builds a new task each time, so it starts afresh
// with every firing.
QosQueueTask::QosQueueTask(const TaskContext& tc)
    : tc_(tc),
      log_(WithTask("queueTask")),
      fail_(tc, log_, kQueueAlertTitle),
      guard_(tc, fail_),
      commit_(tc, log_, fail_),
      failed_(tc.safety().max_failed_switches) {}

Result<void> QosQueueTask::Run(const Context& deadline) {
  const std::string& kg_name = tc_.kg_group();
  log_.Infof("SetQosDsQueue Task starting for %s", kg_name);

  KgInterfaceResp answer;
  if (auto done = DoPost(tc_.Url(kPathGetInterfaceDs), GetIpMacInfoReq{kg_name}, nullptr, &answer,
                         &deadline);
      !done) {
    // A failed request is logged and the firing ends with Ok; errors returned from Run come from
    // the switches.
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
  // A canary goes first, alone; past the failure threshold no further switch
  // starts.
  Result<void> result;
  // Index of the first switch left for RunInOrder. If the canary was at index 2, RunCanary returns
  // 3, and the switches at 0 to 2 are not handled again.
  size_t first = 0;
  if (tc_.safety().canary) {
    auto through = RunCanary(kg_name, answer, result);
    if (!through) {
      log_.Infof("SetQosDsQueue Task ending for %s", kg_name);
      return Fail(through.error());
    }
    first = *through;
  }
  // The count is 0 when RunCanary went through the whole list, and result then stays as the canary
  // pass left it.
  RunInOrder(
      answer.switches.size() - first, tc_.parallel_sessions(),
      [&](size_t k) -> std::optional<Result<void>> {
        if (failed_.Passed()) return std::nullopt;
        Step step;
        return SyncAt(kg_name, answer, first + k, step);
      },
      [&](size_t, std::optional<Result<void>> step) {
        // A switch without a step leaves result alone, so a last switch with no interfaces does
        // not cover up the error of the one before it.
        if (step) result = std::move(*step);
        return !failed_.Passed();
      });
  log_.Infof("SetQosDsQueue Task ending for %s", kg_name);
  return result;
}

// nullopt means that the switch had nothing to do and has no say in the run's result. A switch
// already in sync returns Ok instead, which does count.
std::optional<Result<void>> QosQueueTask::SyncAt(const std::string& kg_name,
                                                 const KgInterfaceResp& answer, size_t i,
                                                 Step& step) {
  const KgInterfaceSwitchInfo& sw = answer.switches[i];
  if (sw.interfaces.empty()) {
    log_.Infof("SetQosDsQueue Task no need set qos for %s", sw.swip);
    tc_.fx.Planned(SwitchPlan{.swip = sw.swip});
    return std::nullopt;  // no step
  }
  return Sync(kg_name, sw, step);
}

// Tries switches one by one until one reaches its write, and returns the index after it. If switch
// 0 has no interfaces, 1 is in sync and 2 is written, it returns 3. A switch that fails before its
// write sets result, but the search goes on.
Result<size_t> QosQueueTask::RunCanary(const std::string& kg_name, const KgInterfaceResp& answer,
                                       Result<void>& result) {
  for (size_t i = 0; i < answer.switches.size(); ++i) {
    Step step;
    auto done = SyncAt(kg_name, answer, i, step);
    if (!done) continue;  // no step
    result = *done;
    // In sync, refused, or failed before its write: not the canary.
    if (step.written.empty()) continue;
    const std::string& swip = answer.switches[i].swip;
    if (!tc_.fx.Performs()) {
      tc_.fx.Planned(
          SwitchPlan{.swip = swip, .note = "canary: written and read back before the others"});
      return i + 1;
    }
    // Sync compares levels only inside a confirmed commit and otherwise just reads them, so the
    // comparison here is what holds the canary to its plan in the other modes.
    const std::optional<Error> why =
        result ? ReadBackDiffers(step.written, step.read_back) : result.error();
    if (!why) {
      log_.Infof("SetQosDsQueue Task canary %s read back as planned; the other switches follow",
                 swip);
      return i + 1;
    }
    Error err =
        MakeError("canary %s failed: %w; no other switch is written in this firing", swip, *why);
    fail_.LogThenAlert("SetQosDsQueue Task canary", kg_name, swip, err, "%v", err);
    return Fail(err);
  }
  // No switch reached its write, yet all have been handled, so none is left for the caller.
  return answer.switches.size();
}

Result<void> QosQueueTask::Sync(const std::string& kg_name, const KgInterfaceSwitchInfo& sw,
                                Step& step) {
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
    // Wrapped in a string_view because == on two char pointers would compare addresses, not text.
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

  // Guards.
  if (auto refusal = guard_.Budget(plan.shown, HeldInterfaces(*current), "DS trusts")) {
    guard_.Refuse(*refusal, "SetQosDsQueue Task Update Qos Queue", sw.swip, {"set-ds-trust"});
    return Fail(refusal->error);
  }
  // Tested again just before the write: with several sessions at once, other switches may have
  // passed the threshold while this one was being read and planned.
  if (failed_.Passed()) {
    Error err = ThresholdPassed(failed_);
    tc_.fx.Refused(sw.swip, "set-ds-trust", err);
    log_.Infof("SetQosDsQueue Task Update Qos Queue for %s (IP: %s) not written: %v", kg_name,
               sw.swip, err);
    return Fail(err);
  }

  // Apply: one change, read back before a confirmed commit is confirmed.
  step.written = plan.write;
  std::optional<std::vector<InterfaceDs>> after;
  auto read_back = [&]() -> Result<void> {
    auto levels = read_levels("End");
    if (!levels) return Fail(levels.error());
    // Kept before the comparison, so the levels do not have to be read a second time once the
    // commit is through.
    after = std::move(*levels);
    if (auto differs = ReadBackDiffers(plan.write, *after)) return Fail(*differs);
    return Ok();
  };
  CommitOutcome done = commit_.Run(
      manager, kg_name, sw.swip,
      [&]() -> Result<void> {
        auto written = tc_.fx.Edit(sw.swip, "set-ds-trust",
                                   [&] { return manager.SetInterfacesDsLevel(plan.write); });
        if (written) return Ok();
        const Error& err = written.error();
        fail_.AlertThenLog("SetQosDsQueue Task Update Qos Queue", kg_name, sw.swip, err,
                           "SetQosDsQueue Task Update Qos Queue for %s (IP: %s) failed: %s",
                           kg_name, sw.swip, err);
        return written;
      },
      read_back);
  if (done.error) {
    // Errors of the edit, the read-back and the commit are counted here; a failed session, a
    // failed first read or a refusal by the guard returns earlier and is not counted.
    if (failed_.Count()) {
      Error passed = ThresholdPassed(failed_);
      fail_.LogThenAlert("SetQosDsQueue Task failure threshold", kg_name, "", passed, "%v", passed);
    }
    return Fail(*done.error);
  }

  if (!after) {  // no confirmed commit has read it back
    auto levels = read_levels("End");
    // The write has already gone through at this point, so the error tells of an unknown state and
    // not of an unchanged switch.
    if (!levels) return Fail(levels.error());
    after = std::move(*levels);
  }
  step.read_back = std::move(*after);
  return Ok();
}

}  // namespace qos
