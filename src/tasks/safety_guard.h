// Guards between a switch step's plan and its writes, so that one bad answer
// from the central server cannot rewrite a whole fabric (config.h
// SafetySettings; each is off at 0):
// - the change budget: a step whose plan changes or removes more than
//   maxChangeFraction of the items its table holds, when it holds at least
//   minItems, is refused. Additions are not counted: they change nothing the
//   switch holds.
// - the rate-drop limit: a rate-limit write that would lower an interface's
//   CIR below (1 - maxRateDrop) of what it holds is refused.
// - the failure threshold: once more than maxFailedSwitches switches of one
//   firing have failed a write, that firing writes no further switch.
// A forced firing (`run TASK --force`) skips the first two. The decisions
// are pure; SafetyGuard reports a refusal the way a refused step is reported.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "netconf/records.h"
#include "tasks/effects.h"
#include "tasks/step_failure.h"
#include "tasks/task_context.h"

namespace qos {

// Why a step is refused, as the check shows it (after "would be refused: ")
// and as a run logs, alerts and journals it.
struct Refusal {
  std::string shown;  // "change budget 12 of 20 rules (limit 30%)"
  Error error;        // "change budget exceeded on 10.0.0.2: 12 of 20 rules (limit 30%)"
};

// The items of the switch's table a plan changes or removes: its changes
// that have a current value.
int64_t HeldItemsChanged(const SwitchPlan& plan);
// The interfaces a table holds (a name listed twice is one interface).
int64_t HeldInterfaces(const std::vector<QosIfLr>& table);
int64_t HeldInterfaces(const std::vector<InterfaceDs>& table);

// The change budget of one step on swip: changed of held items (named items,
// "rules"). Nothing when the budget is off, the table holds fewer than
// minItems or the step changes at most maxChangeFraction of it.
std::optional<Refusal> CheckChangeBudget(const SafetySettings& safety, const std::string& swip,
                                         int64_t changed, int64_t held, std::string_view items);

// The rate-drop limit of one rate-limit write on swip against the table read
// last (a later entry for a name wins; an interface it does not hold is no
// drop). The refusal names the first port past the limit and how many more.
std::optional<Refusal> CheckRateDrop(const SafetySettings& safety, const std::string& swip,
                                     const std::vector<IfNameLimitConfig>& write,
                                     const std::vector<QosIfLr>& current);

// The failure threshold of one firing; any thread of the firing may count.
class FailedSwitches {
 public:
  explicit FailedSwitches(int64_t limit) : limit_(limit) {}
  // Counts one switch whose write failed. True for the one failure that
  // passes the limit, so that it is told once.
  bool Count() {
    return limit_ > 0 && failed_.fetch_add(1, std::memory_order_relaxed) + 1 == limit_ + 1;
  }
  // More switches than the limit have failed: write no further switch.
  bool Passed() const { return limit_ > 0 && failed_.load(std::memory_order_relaxed) > limit_; }
  int64_t Limit() const { return limit_; }

 private:
  const int64_t limit_;  // 0 or less: no threshold
  std::atomic<int64_t> failed_{0};
};

// "failure threshold passed: 3 switches failed a write (limit 2); no
// further switch is written in this firing", as it stood when it passed.
Error ThresholdPassed(const FailedSwitches& failed);

// A task's guards, on its firing's settings. tc and fail must outlive it.
class SafetyGuard {
 public:
  SafetyGuard(const TaskContext& tc, StepFailures& fail) : tc_(tc), fail_(fail) {}

  // The checks of one step; nothing when the firing is forced.
  std::optional<Refusal> Budget(const SwitchPlan& plan, int64_t held, std::string_view items) const;
  std::optional<Refusal> RateDrop(const std::string& swip,
                                  const std::vector<IfNameLimitConfig>& write,
                                  const std::vector<QosIfLr>& current) const;

  // Reports a refused step, which then writes nothing: in a run, one journal
  // line "refused" per operation it would have sent, the ERROR line (the
  // error's text), the step's alert under module, the refused-plan count; in
  // the check, the switch's plan noted "would be refused: …".
  void Refuse(const Refusal& refusal, const std::string& module, const std::string& swip,
              const std::vector<const char*>& operations);

 private:
  const TaskContext& tc_;
  StepFailures& fail_;
};

}  // namespace qos
