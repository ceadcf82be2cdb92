// The guards' pure decisions as tables: the change budget (off, the minItems
// floor, exactly at the limit, past it), the rate-drop limit (raises,
// drops within and past it, interfaces not held), the failure threshold's
// count, the canary's read-back verdict, and the settings' decoding and
// ranges.
#include "tasks/safety_guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "tasks/qos_queue_task.h"

namespace qos {
namespace {

// Checks the safety guards as plain functions over numbers and lists. The change budget and the
// rate-drop limit return an optional Refusal, whose short form and full error text Show joins into
// one string, or "allowed" without one. FailedSwitches keeps a count across calls, and
// ReadBackDiffers judges what a canary switch holds after its write. The settings that feed the
// guards are decoded from YAML and range-checked at the end.
std::string Show(const std::optional<Refusal>& r) {
  return r ? r->shown + " | " + r->error.text() : "allowed";
}

// A change is refused when it is past fraction times held and the table has reached the floor.
// With 0.3 and 20 rules the limit is 6, so 12 is refused; with 0.125 and 10 rules it is 1.25, so 2
// is refused. A min_items of 0 means the default floor of 10. The floor itself is included: 3 held
// rules with a floor of 3 are judged, and 2 changes exceed 0.9.
TEST(ChangeBudget, RefusesPastTheFractionOfATableBigEnough) {
  struct Case {
    double fraction;
    int64_t min_items;
    int64_t changed, held;
    const char* want;
  };
  const Case cases[] = {
      {0, 0, 20, 20, "allowed"},   // off
      {0.3, 0, 9, 9, "allowed"},   // below the default floor of 10
      {0.3, 0, 3, 10, "allowed"},  // exactly 30%: 0.3 * 10 is not 3 in binary
      {0.3, 0, 4, 10,
       "change budget 4 of 10 rules (limit 30%) | change budget exceeded on 10.0.0.2: 4 of 10 "
       "rules (limit 30%)"},
      {0.3, 0, 12, 20,
       "change budget 12 of 20 rules (limit 30%) | change budget exceeded on 10.0.0.2: 12 of 20 "
       "rules (limit 30%)"},
      {0.3, 3, 2, 3,
       "change budget 2 of 3 rules (limit 30%) | change budget exceeded on 10.0.0.2: 2 of 3 rules "
       "(limit 30%)"},
      {0.3, 30, 20, 20, "allowed"},  // a floor of its own
      {0.125, 0, 2, 10,
       "change budget 2 of 10 rules (limit 12.5%) | change budget exceeded on 10.0.0.2: 2 of 10 "
       "rules (limit 12.5%)"},
      {1, 0, 10, 10, "allowed"},  // everything may change
      {0.3, 0, 0, 10, "allowed"},
  };
  for (const Case& c : cases) {
    // Only the two budget settings are given. The others keep their defaults, so no other guard
    // plays a part.
    SafetySettings s{.max_change_fraction = c.fraction, .min_items = c.min_items};
    EXPECT_EQ(Show(CheckChangeBudget(s, "10.0.0.2", c.changed, c.held, "rules")), c.want)
        << c.fraction << " " << c.changed << "/" << c.held;
  }
}

// Each change lists an item with its old and new value. Only those with an old value touch
// something the switch already holds, which gives 2 of the 3 here.
TEST(ChangeBudget, CountsWhatThePlanChangesOrRemovesOfWhatTheSwitchHolds) {
  const SwitchPlan plan{.swip = "s",
                        .changes = {{"a", "old", "new"},    // changed
                                    {"b", "permit", ""},    // removed
                                    {"c", "", "permit"}}};  // added: not counted
  EXPECT_EQ(HeldItemsChanged(plan), 2);
  // Interfaces are counted by distinct name: a, b and a again make 2. This count is the base for
  // the budget's fraction, so counting repeats would loosen the limit.
  EXPECT_EQ(HeldInterfaces(std::vector<QosIfLr>{{"a", 1}, {"b", 2}, {"a", 3}}), 2);
  EXPECT_EQ(HeldInterfaces(std::vector<InterfaceDs>{}), 0);
}

// The drop is measured from the last entry held for a port, so p2 counts as 2000. At a limit of
// 0.5, writing 999 falls below 1000 and is refused, while exactly 1000 passes. When several ports
// drop too far, the message names the first in write order and counts the others, as in "and 2
// more".
TEST(RateDrop, RefusesOnlyALoweringPastTheLimit) {
  const std::vector<QosIfLr> held = {{"p1", 1000}, {"p2", 1000}, {"p3", 999}, {"p2", 2000}};
  struct Case {
    double drop;
    std::vector<IfNameLimitConfig> write;
    const char* want;
  };
  const Case cases[] = {
      {0, {{"p1", 1}}, "allowed"},       // off
      {0.5, {{"p1", 5000}}, "allowed"},  // a raise
      {0.5, {{"p1", 500}}, "allowed"},   // exactly half
      {0.5, {{"p9", 1}}, "allowed"},     // not held: nothing to drop from
      {0.5, {{"p2", 1000}}, "allowed"},  // the later entry (2000) counts: half
      {0.5,
       {{"p2", 999}, {"p1", 600}},
       "rate drop p2 CIR 2000 to 999 (limit 50%) | rate drop "
       "exceeded on 10.0.0.1: p2 CIR 2000 to 999 (limit 50%)"},
      {0.5,
       {{"p1", 499}, {"p2", 0}, {"p3", 1}},
       "rate drop p1 CIR 1000 to 499 and 2 more (limit 50%) | rate drop exceeded on 10.0.0.1: p1 "
       "CIR 1000 to 499 and 2 more (limit 50%)"},
      {1, {{"p1", 0}}, "allowed"},  // any lowering
  };
  for (const Case& c : cases) {
    SafetySettings s{.max_rate_drop = c.drop};
    // The failure message reads the first entry written, so every case needs at least one.
    EXPECT_EQ(Show(CheckRateDrop(s, "10.0.0.1", c.write, held)), c.want)
        << c.drop << " " << c.write.front().if_name;
  }
}

// Count records one failure and returns true only on the call that first goes past the limit, so a
// caller can report it once. Passed stays true from then on. A limit of 0 turns the threshold off,
// however many failures are counted.
TEST(FailedSwitches, TellsThePassingFailureOnce) {
  FailedSwitches off(0);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(off.Count());
  EXPECT_FALSE(off.Passed());

  FailedSwitches two(2);
  EXPECT_FALSE(two.Count());
  EXPECT_FALSE(two.Count());
  EXPECT_FALSE(two.Passed());  // two failures are within a limit of two
  EXPECT_TRUE(two.Count());
  EXPECT_TRUE(two.Passed());
  EXPECT_FALSE(two.Count());
  // Count has been called four times by now, yet the text says 3. It names the failure that passed
  // the limit, not the running total.
  EXPECT_EQ(ThresholdPassed(two).text(),
            "failure threshold passed: 3 switches failed a write (limit 2); no further switch is "
            "written in this firing");
}

// Interfaces that were not written, such as x, are ignored, and so is the order. In the last case
// a is reported twice, and the later "rogue" decides although the first entry matched.
TEST(CanaryReadBack, MustHoldEveryWrittenEntry) {
  const std::vector<IfNameDsConfig> written = {{"a", "ds1"}, {"b", "ds2"}};
  struct Case {
    std::vector<InterfaceDs> read_back;
    const char* want;
  };
  const Case cases[] = {
      {{{"x", "other"}, {"b", "ds2"}, {"a", "ds1"}}, ""},
      {{{"a", "ds1"}}, "read back without b where ds2 was written"},
      {{{"a", "ds1"}, {"b", "ds2"}, {"a", "rogue"}}, "read back a as rogue where ds1 was written"},
  };
  for (const Case& c : cases) {
    auto why = ReadBackDiffers(written, c.read_back);
    EXPECT_EQ(why ? why->text() : "", c.want);
  }
}

// The rule that the last entry counts holds for the written side too: a is written as ds1 and then
// ds2, so only ds2 confirms it. Comparing entry by entry would reject a correct switch.
TEST(CanaryReadBack, AnInterfaceWrittenTwiceIsHeldAtItsLaterEntry) {
  const std::vector<IfNameDsConfig> written = {{"a", "ds1"}, {"b", "x"}, {"a", "ds2"}};
  EXPECT_FALSE(ReadBackDiffers(written, {{"a", "ds2"}, {"b", "x"}}));
  auto why = ReadBackDiffers(written, {{"a", "ds1"}, {"b", "x"}});
  EXPECT_EQ(why ? why->text() : "", "read back a as ds1 where ds2 was written");
}

TEST(SafetySettings, DecodeOffByDefaultAndFractionsBetweenZeroAndOne) {
  // A configuration without a safety section must leave every guard off, so that existing files
  // keep their behaviour.
  auto none = DecodeConfig("netconfUserConfig: {username: a}\n");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->safety.max_change_fraction, 0);
  EXPECT_EQ(none->safety.max_rate_drop, 0);
  EXPECT_FALSE(none->safety.canary);
  EXPECT_EQ(none->safety.max_failed_switches, 0);

  auto all = DecodeConfig(
      "safety: {maxChangeFraction: 0.3, minItems: 20, maxRateDrop: 0.5, canary: true, "
      "maxFailedSwitches: 2}\n");
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->safety.max_change_fraction, 0.3);
  EXPECT_EQ(all->safety.min_items, 20);
  EXPECT_EQ(all->safety.max_rate_drop, 0.5);
  EXPECT_TRUE(all->safety.canary);
  EXPECT_EQ(all->safety.max_failed_switches, 2);
  EXPECT_TRUE(CheckRanges(*all));
  // A percentage is not accepted as a number. Decoding fails instead of falling back to 0, which
  // would turn the guard off unnoticed.
  EXPECT_FALSE(DecodeConfig("safety: {maxChangeFraction: 30%}\n"));

  // Both values are out of range, one on each side, to show that RangeProblems collects every
  // problem while CheckRanges below reports only the first.
  const SafetySettings past{.max_change_fraction = 1.5, .max_rate_drop = -0.1};
  EXPECT_EQ(RangeProblems(past),
            (std::vector<std::string>{"safety.maxChangeFraction: 1.5 is out of range (0 to 1)",
                                      "safety.maxRateDrop: -0.1 is out of range (0 to 1)"}));
  Config cfg;
  cfg.safety = past;
  EXPECT_EQ(CheckRanges(cfg).error().text(),
            "safety.maxChangeFraction: 1.5 is out of range (0 to 1)");
}

}  // namespace
}  // namespace qos
