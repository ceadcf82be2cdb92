/*
 * Checks the arithmetic and comparisons behind rate-limit and queue writes without a switch or a
 * server: what a switch reports is a plain vector, and each function is called directly. Tables
 * pair inputs with the expected result, and a failing row prints its name or inputs. Lists of
 * records are compared through their `%+v` text, so order, names and values must agree together.
 */
#include "tasks/limit_queue_logic.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/strf.h"

namespace qos {
namespace {

using Lrs = std::vector<QosIfLr>;
using Names = std::vector<std::string>;
using Wanted = std::vector<InterfaceWithDs>;
using Current = std::vector<InterfaceDs>;

// The expected value is high_gb × 1,000,000 / count with the fraction dropped: 10 over 3 is
// 3333333.33, so 3333333. A count of 0 must give 0 instead of a division by zero.
TEST(CalculateCirKbps, SplitsGigabitsOverPortsTruncating) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    double high_gb;
    int64_t count;
    int64_t want;
  } cases[] = {
      {10, 3, 3333333},                        // truncated, not rounded
      {2.5, 2, 1250000},   {20, 0, 0},         // no ports
      {1.5, 4, 375000},    {0.0000019, 1, 1},  // 1.9 kbps truncates down
      {-2.5, 1, -2500000},                     // toward zero, not floor
      {40, 4, 10000000},   {1e300, 1, kMax},   // saturates instead of undefined conversion
  };
  for (const auto& c : cases)
    EXPECT_EQ(CalculateCirKbps(c.high_gb, c.count), c.want) << c.high_gb << " over " << c.count;
}

// An update is needed as soon as one target port is missing from the report or its last reported
// CIR is not exactly the target. Interfaces outside the target list have no say, so an empty
// target list gives false whatever the switch reports.
TEST(NeedsQosLimitUpdate, ComparesOnlyUplinkPortsExactly) {
  const Names up = {"GE1/0/1", "GE1/0/2"};
  struct Case {
    const char* name;
    Lrs current;
    Names target;
    bool want;
  } cases[] = {
      {"all at target", {{"GE1/0/1", 500}, {"GE1/0/2", 500}}, up, false},
      {"others differ, uplinks match",
       {{"GE1/0/9", 7}, {"GE1/0/1", 500}, {"GE1/0/2", 500}},
       up,
       false},
      {"one uplink missing", {{"GE1/0/1", 500}}, up, true},
      {"off by one", {{"GE1/0/1", 500}, {"GE1/0/2", 501}}, up, true},
      {"empty switch list", {}, up, true},
      {"name case matters", {{"ge1/0/1", 500}, {"GE1/0/2", 500}}, up, true},
      {"later duplicate wins (now wrong)",
       {{"GE1/0/1", 500}, {"GE1/0/2", 500}, {"GE1/0/2", 9}},
       up,
       true},
      {"later duplicate wins (now right)",
       {{"GE1/0/1", 500}, {"GE1/0/2", 9}, {"GE1/0/2", 500}},
       up,
       false},
      {"no target ports", {{"GE1/0/1", 1}}, {}, false},
  };
  // The target CIR is 500 for every row, which is why 501 and 9 count as differences.
  for (const auto& c : cases)
    EXPECT_EQ(NeedsQosLimitUpdate(c.current, c.target, 500), c.want) << c.name;
}

// The result is the maximum over the uplinks, so 300 and 800 give 800, while a non-uplink at
// 9000000 changes nothing. A result of 0 is ambiguous: it stands for no uplink in the report as
// well as for an uplink reported at 0.
TEST(UplinkReferenceCirKbps, HighestUplinkCirIgnoringOtherInterfaces) {
  const Names up = {"GE1/0/1", "GE1/0/2"};
  struct Case {
    const char* name;
    Lrs current;
    int64_t want;
  } cases[] = {
      {"non-uplink listed first with a higher CIR",
       {{"GE1/0/48", 9000000}, {"GE1/0/1", 100}, {"GE1/0/2", 200}},
       200},
      {"highest of the uplinks, not the first", {{"GE1/0/1", 300}, {"GE1/0/2", 800}}, 800},
      {"no uplink reported", {{"GE1/0/48", 9000000}}, 0},
      {"empty list", {}, 0},
      {"one uplink at zero", {{"GE1/0/1", 0}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(UplinkReferenceCirKbps(c.current, up), c.want) << c.name;
}

// The result lists interfaces whose domain differs first and those absent from the report after
// them, which can reverse the wanted order: wanted 3 then 1, with only 1 reported, comes back as 1
// then 3. An empty report is a separate path that hands the wanted list back unfiltered, even
// entries with an empty domain or name.
TEST(NeedsQosQueueUpdate, DifferenceList) {
  struct Case {
    const char* name;
    Wanted wanted;
    Current current;
    Wanted want;
  } cases[] = {
      {"nothing wanted", {}, {{"GE1/0/1", "ds1"}}, {}},
      {"switch reports nothing: wanted as it came, empty ds included",
       {{"GE1/0/1", "ds1"}, {"GE1/0/2", ""}, {"", "ds3"}},
       {},
       {{"GE1/0/1", "ds1"}, {"GE1/0/2", ""}, {"", "ds3"}}},
      {"all match, unlisted interfaces carry other domains",
       {{"GE1/0/1", "ds1"}, {"GE1/0/2", "ds2"}},
       {{"GE1/0/9", "other"}, {"GE1/0/2", "ds2"}, {"GE1/0/1", "ds1"}},
       {}},
      {"one differs: current name with the wanted domain",
       {{"GE1/0/1", "ds1"}, {"GE1/0/2", "ds2"}},
       {{"GE1/0/1", "ds1"}, {"GE1/0/2", "old"}},
       {{"GE1/0/2", "ds2"}}},
      {"case-different domain names differ",
       {{"GE1/0/1", "DS1"}},
       {{"GE1/0/1", "ds1"}},
       {{"GE1/0/1", "DS1"}}},
      {"absent interface comes after the differing ones",
       {{"GE1/0/3", "ds3"}, {"GE1/0/1", "ds1"}},
       {{"GE1/0/1", "x"}},
       {{"GE1/0/1", "ds1"}, {"GE1/0/3", "ds3"}}},
      {"empty ds never causes a difference",
       {{"GE1/0/1", "ds1"}, {"GE1/0/2", ""}},
       {{"GE1/0/1", "ds1"}, {"GE1/0/2", "whatever"}},
       {}},
      {"later wanted entry for a name wins",
       {{"GE1/0/1", "a"}, {"GE1/0/1", "b"}},
       {{"GE1/0/1", "a"}},
       {{"GE1/0/1", "b"}}},
      {"switch entries with empty names are skipped",
       {{"GE1/0/1", "ds1"}},
       {{"", "ds1"}, {"GE1/0/1", "ds1"}},
       {}},
      {"names compare with case", {{"GE1/0/1", "ds1"}}, {{"ge1/0/1", "ds1"}}, {{"GE1/0/1", "ds1"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Strf("%+v", NeedsQosQueueUpdate(c.wanted, c.current)), Strf("%+v", c.want)) << c.name;
}

// Only an empty domain drops an entry; an empty interface name stays in. Limits are built in the
// order of the port names given, with the same CIR for each.
TEST(WriteItems, DsEntriesWithoutDomainAreLeftOutLimitsKeepOrder) {
  const Wanted wanted = {{"GE1/0/2", "ds2"}, {"GE1/0/1", ""}, {"", "ds3"}, {"GE1/0/4", "ds4"}};
  EXPECT_EQ(Strf("%+v", DsConfigsToWrite(wanted)),
            "[{IfName:GE1/0/2 DsName:ds2} {IfName: DsName:ds3} {IfName:GE1/0/4 DsName:ds4}]");
  EXPECT_EQ(Strf("%+v", LimitConfigsToWrite({"GE1/0/2", "GE1/0/1"}, 3333333)),
            "[{IfName:GE1/0/2 CirKbps:3333333} {IfName:GE1/0/1 CirKbps:3333333}]");
}

}  // namespace
}  // namespace qos
