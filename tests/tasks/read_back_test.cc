// The read-back comparisons a confirmed commit is confirmed by: each names
// the first way the switch differs from what was written, and nothing when
// it holds the plan.
#include "tasks/read_back.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tasks/qos_queue_task.h"

namespace qos {
namespace {

using Strings = std::vector<std::string>;

// Runs the read-back comparisons over tables of what was written and what a switch then reports.
// Each comparison returns an optional error, which Text turns into a string, empty when there is
// no difference, so one equality check covers both outcomes. The comparisons take plain values, so
// no switch or environment is involved. The expected texts also fix which difference is reported
// first when there are several.
std::string Text(const std::optional<Error>& why) { return why ? why->text() : ""; }

// The expected messages spell these two names out, so changing a name here means changing the
// messages too.
const std::string kP = "100GE1/0/1", kQ = "100GE1/0/2";

// Both sides are first reduced to the last entry per port, then compared in the order written.
// Reading back kP as 100 and later as 7 counts as 7, so it differs from a written 100. With
// nothing read at all, the message names kP, the first port written, and not kQ.
TEST(ReadBack, RateLimits) {
  const std::vector<IfNameLimitConfig> written = {{kP, 100}, {kQ, 200}};
  struct Case {
    const char* name;
    std::vector<IfNameLimitConfig> written;
    std::vector<QosIfLr> read_back;
    std::string want;
  };
  const Case cases[] = {
      {"as written, other ports ignored", written, {{"10GE1/0/9", 1}, {kQ, 200}, {kP, 100}}, ""},
      {"a port missing",
       written,
       {{kP, 100}},
       "read back without 100GE1/0/2 where CIR 200 was written"},
      {"nothing read", written, {}, "read back without 100GE1/0/1 where CIR 100 was written"},
      {"another value",
       written,
       {{kP, 5}, {kQ, 200}},
       "read back 100GE1/0/1 with CIR 5 where 100 was written"},
      {"a later entry wins over a match",
       written,
       {{kP, 100}, {kQ, 200}, {kP, 7}},
       "read back 100GE1/0/1 with CIR 7 where 100 was written"},
      {"a later entry wins over a difference", written, {{kP, 7}, {kP, 100}, {kQ, 200}}, ""},
      {"nothing written", {}, {{kP, 1}}, ""},
      // The switch applies a port written twice in order.
      {"a port written twice, held at its later entry", {{kP, 100}, {kP, 300}}, {{kP, 300}}, ""},
      {"a port written twice, held at its earlier entry",
       {{kP, 100}, {kP, 300}},
       {{kP, 100}},
       "read back 100GE1/0/1 with CIR 100 where 300 was written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(RateLimitsReadBackDiffer(c.written, c.read_back)), c.want);
  }
}

// Covers only the edges of ReadBackDiffers: nothing written, nothing read, and an interface
// reported twice. As with rate limits, the last entry read counts, so ds2 followed by ds1 matches
// a written ds1.
TEST(ReadBack, DsTrusts) {
  struct Case {
    const char* name;
    std::vector<IfNameDsConfig> written;
    std::vector<InterfaceDs> read_back;
    std::string want;
  };
  const Case cases[] = {
      {"nothing written", {}, {{"a", "ds1"}}, ""},
      {"nothing read", {{"a", "ds1"}}, {}, "read back without a where ds1 was written"},
      {"a later entry wins over a difference", {{"a", "ds1"}}, {{"a", "ds2"}, {"a", "ds1"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(ReadBackDiffers(c.written, c.read_back)), c.want);
  }
}

TEST(ReadBack, AclRules) {
  struct Case {
    const char* name;
    Strings written, read_back;
    std::string want;
  };
  const Case cases[] = {
      {"as written, in another order", {"10.0.0.1", "10.0.0.2"}, {"10.0.0.2", "10.0.0.1"}, ""},
      {"both empty", {}, {}, ""},
      {"a planned rule without a source is none", {"10.0.0.1", ""}, {"10.0.0.1"}, ""},
      {"a rule written twice is two rules",
       {"10.0.0.1", "10.0.0.1"},
       {"10.0.0.1"},
       "read back 1 IPv4 rules where 2 were written"},
      {"nothing read", {"10.0.0.1"}, {}, "read back 0 IPv4 rules where 1 were written"},
      {"a rule nobody wrote", {}, {"10.0.0.9"}, "read back 1 IPv4 rules where 0 were written"},
      {"another source, same count",
       {"10.0.0.2", "10.0.0.3"},
       {"10.0.0.3", "10.0.0.1"},
       "read back IPv4 source 10.0.0.1 where 10.0.0.2 was written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first argument is only the label that appears in the message.
    EXPECT_EQ(Text(AclReadBackDiffers("IPv4", c.written, c.read_back)), c.want);
  }
}

TEST(ReadBack, Policies) {
  // The p policies belong to the port being left and the q policies to the port being taken over,
  // each as a pair with and without the V6_ prefix.
  const QosGlobalPolicyApply p_in{"PBR_" + kP, "inbound"}, p6_in{"V6_PBR_" + kP, "inbound"},
      q_in{"PBR_" + kQ, "inbound"}, q6_in{"V6_PBR_" + kQ, "inbound"};
  // The order inside add_policies matters to the expected texts: when both are missing, the one
  // reported is q_in, as it comes first.
  const GlobalPolicyDecision both{.add_policies = {q_in, q6_in}, .undo_policies = {p_in, p6_in}};
  struct Case {
    const char* name;
    GlobalPolicyDecision decision;
    std::vector<QosGlobalPolicyApply> read_back;
    std::string want;
  };
  // A policy matches only if name and direction both agree. An outbound PBR on kQ does not stand
  // in for the inbound one, and an outbound one on kP does not break the inbound withdrawal. A
  // policy both withdrawn and applied is expected to be present, because being applied outweighs
  // being withdrawn.
  const Case cases[] = {
      {"as decided, other policies ignored", both, {{"QOS_" + kP, "inbound"}, q6_in, q_in}, ""},
      {"an applied policy missing",
       both,
       {q_in},
       "read back without policy V6_PBR_100GE1/0/2 inbound where it was applied"},
      {"applied in another direction only",
       both,
       {{"PBR_" + kQ, "outbound"}, q6_in},
       "read back without policy PBR_100GE1/0/2 inbound where it was applied"},
      {"nothing read",
       both,
       {},
       "read back without policy PBR_100GE1/0/2 inbound where it was applied"},
      {"a withdrawn policy still there",
       both,
       {q_in, q6_in, p6_in},
       "read back policy V6_PBR_100GE1/0/1 inbound where it was withdrawn"},
      {"withdrawn inbound, outbound stays", both, {q_in, q6_in, {"PBR_" + kP, "outbound"}}, ""},
      {"withdrawn and applied again",
       {.add_policies = {p_in}, .undo_policies = {p_in}},
       {p_in},
       ""},
      {"withdrawn and applied again, but missing",
       {.add_policies = {p_in}, .undo_policies = {p_in}},
       {},
       "read back without policy PBR_100GE1/0/1 inbound where it was applied"},
      {"nothing decided", {}, {p_in}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(PoliciesReadBackDiffer(c.decision, c.read_back)), c.want);
  }
}

}  // namespace
}  // namespace qos
