/*
 * Decides whether a planned write goes too far, and reports the step when it does. The free
 * functions do the arithmetic on plans and tables; SafetyGuard feeds them the firing's settings
 * and skips them when the firing is forced. A check only returns a Refusal: the caller has to pass
 * it to Refuse and then leave out the write itself, since nothing here stops it.
 */
#include "tasks/safety_guard.h"

#include <cmath>
#include <map>
#include <set>

#include "base/metrics_hooks.h"
#include "base/strf.h"

namespace qos {
namespace {

// A fraction in hundredths of a percent, so that 0.3 of 10 items is exactly 3
// (0.3 * 10 is not, in binary floating point).
int64_t BasisPoints(double fraction) { return std::llround(fraction * 10000); }

// "30%", "12.5%".
std::string Percent(double fraction) {
  // Rounded the same way as the comparison, so the limit shown is the limit applied: 0.125 becomes
  // 1250 and prints as 12.5%.
  return Strf("%v%%", static_cast<double>(BasisPoints(fraction)) / 100);
}

// Rows A, A, B count as 2. Counting rows instead would inflate the held total and so loosen the
// change budget.
template <class Row>
int64_t DistinctNames(const std::vector<Row>& table) {
  std::set<std::string> names;
  for (const Row& r : table) names.insert(r.if_name);
  return static_cast<int64_t>(names.size());
}

}  // namespace

int64_t HeldItemsChanged(const SwitchPlan& plan) {
  int64_t n = 0;
  for (const Change& c : plan.changes)
    if (!c.current.empty()) ++n;
  return n;
}

int64_t HeldInterfaces(const std::vector<QosIfLr>& table) { return DistinctNames(table); }
int64_t HeldInterfaces(const std::vector<InterfaceDs>& table) { return DistinctNames(table); }

std::optional<Refusal> CheckChangeBudget(const SafetySettings& safety, const std::string& swip,
                                         int64_t changed, int64_t held, std::string_view items) {
  if (safety.max_change_fraction <= 0) return std::nullopt;
  const int64_t min_items = PositiveOr(safety.min_items, kDefaultSafetyMinItems);
  // A table below the minimum passes however much of it changes, as does an empty one, where a
  // share has no meaning.
  if (held < min_items || held <= 0) return std::nullopt;
  // Both sides are multiplied out, so no division rounds the result. With a limit of 0.3 and 20
  // held, 6 changed gives 60000 against 3000 * 20 = 60000 and passes; 7 gives 70000 and is
  // refused.
  if (changed * 10000 <= BasisPoints(safety.max_change_fraction) * held) return std::nullopt;
  const std::string what = Strf("%d of %d %s (limit %s)", changed, held, std::string(items),
                                Percent(safety.max_change_fraction));
  return Refusal{"change budget " + what,
                 MakeError("change budget exceeded on %s: %s", swip, what)};
}

std::optional<Refusal> CheckRateDrop(const SafetySettings& safety, const std::string& swip,
                                     const std::vector<IfNameLimitConfig>& write,
                                     const std::vector<QosIfLr>& current) {
  if (safety.max_rate_drop <= 0) return std::nullopt;
  std::map<std::string, int64_t> held;
  for (const QosIfLr& lr : current) held[lr.if_name] = lr.cir;  // a later entry wins
  // Refused when wanted < (1 - drop) * held, in exact steps of 0.01%.
  const long double keep = 10000 - BasisPoints(safety.max_rate_drop);
  const IfNameLimitConfig* first = nullptr;
  int64_t from = 0, more = 0;
  for (const IfNameLimitConfig& w : write) {
    auto it = held.find(w.if_name);
    if (it == held.end()) continue;
    // With a drop limit of 0.5, keep is 5000: a port held at 1000 may go to 500 (5000000 on both
    // sides) but not to 499. Working in long double keeps large CIR values from overflowing an
    // integer.
    if (static_cast<long double>(w.cir_kbps) * 10000 >= keep * it->second) continue;
    // The scan goes on after the first hit just to count the others; three ports past the limit
    // read as the first one "and 2 more".
    if (first) {
      ++more;
      continue;
    }
    first = &w;
    from = it->second;
  }
  if (!first) return std::nullopt;
  std::string what = Strf("%s CIR %d to %d", first->if_name, from, first->cir_kbps);
  if (more > 0) what += Strf(" and %d more", more);
  what += Strf(" (limit %s)", Percent(safety.max_rate_drop));
  return Refusal{"rate drop " + what, MakeError("rate drop exceeded on %s: %s", swip, what)};
}

Error ThresholdPassed(const FailedSwitches& failed) {
  // Worded from the fixed limit, not the running count, which other threads may have raised since;
  // the text is the same whenever it is built.
  return MakeError(
      "failure threshold passed: %d switches failed a write (limit %d); no further switch is "
      "written in this firing",
      failed.Limit() + 1, failed.Limit());
}

std::optional<Refusal> SafetyGuard::Budget(const SwitchPlan& plan, int64_t held,
                                           std::string_view items) const {
  if (tc_.force) return std::nullopt;
  return CheckChangeBudget(tc_.safety(), plan.swip, HeldItemsChanged(plan), held, items);
}

std::optional<Refusal> SafetyGuard::RateDrop(const std::string& swip,
                                             const std::vector<IfNameLimitConfig>& write,
                                             const std::vector<QosIfLr>& current) const {
  if (tc_.force) return std::nullopt;
  return CheckRateDrop(tc_.safety(), swip, write, current);
}

void SafetyGuard::Refuse(const Refusal& refusal, const std::string& module, const std::string& swip,
                         const std::vector<const char*>& operations) {
  // The check returns before the journal lines, the metric and the alert, so a dry look at a plan
  // leaves none of them behind.
  if (!tc_.fx.Performs()) {
    // The check lists the plan as pending, with why a run would not write it.
    tc_.fx.Planned(SwitchPlan{.swip = swip, .note = "would be refused: " + refusal.shown});
    return;
  }
  for (const char* operation : operations) tc_.fx.Refused(swip, operation, refusal.error);
  metrics::CountPlanRefused();
  // The error goes in as an argument, not as the format, because its text holds percent signs such
  // as "(limit 30%)".
  fail_.LogThenAlert(module, tc_.kg_group(), swip, refusal.error, "%v", refusal.error);
}

}  // namespace qos
