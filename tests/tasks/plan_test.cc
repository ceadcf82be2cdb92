// The tasks' plan functions on plain records: what each step would write,
// the changes it shows (item, current → wanted), its note and, for the rate
// limit, whether the write waits as a lowering.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/strf.h"
#include "tasks/qos_acl_ip_group_task.h"
#include "tasks/qos_global_policy_task.h"
#include "tasks/qos_limit_task.h"
#include "tasks/qos_queue_task.h"

namespace qos {
namespace {

using Strings = std::vector<std::string>;

// The changes as "item: current → wanted", "(none)" for an empty side.
Strings Shown(const SwitchPlan& plan) {
  auto side = [](const std::string& v) { return v.empty() ? std::string("(none)") : v; };
  Strings out;
  for (const Change& c : plan.changes)
    out.push_back(c.item + ": " + side(c.current) + " → " + side(c.wanted));
  return out;
}

TEST(PlanQosLimit, CirSplitDirectionAndShownPorts) {
  const Strings up = {"A", "B", "C"};
  constexpr int64_t kCir = 3333333;  // 10 Gb/s over three ports
  struct Case {
    const char* name;
    Strings uplinks;
    std::vector<QosIfLr> current;
    int64_t cir;
    bool update;
    bool lowering;
    Strings shown;
    std::string note;
  } cases[] = {
      {"in sync; other interfaces play no part",
       up,
       {{"A", kCir}, {"X", 1}, {"B", kCir}, {"C", kCir}},
       kCir,
       false,
       false,
       {},
       ""},
      {"a raise shows only the differing ports, a missing one as none",
       up,
       {{"A", 1000}, {"B", kCir}},
       kCir,
       true,
       false,
       {"A: CIR 1000 → CIR 3333333", "C: (none) → CIR 3333333"},
       ""},
      {"an uplink above the split makes it a lowering, with the delay in the note",
       up,
       {{"A", 5000000}, {"B", 1000}, {"C", kCir}},
       kCir,
       true,
       true,
       {"A: CIR 5000000 → CIR 3333333", "B: CIR 1000 → CIR 3333333"},
       "would lower after 600 s, after a second read"},
      {"a higher CIR on another interface does not make a lowering",
       up,
       {{"X", 9000000}, {"A", 1000}, {"B", 1000}, {"C", 1000}},
       kCir,
       true,
       false,
       {"A: CIR 1000 → CIR 3333333", "B: CIR 1000 → CIR 3333333", "C: CIR 1000 → CIR 3333333"},
       ""},
      {"the later entry for a port wins (now wrong)",
       up,
       {{"A", kCir}, {"B", kCir}, {"C", kCir}, {"A", 1000}},
       kCir,
       true,
       false,
       {"A: CIR 1000 → CIR 3333333"},
       ""},
      {"the later entry for a port wins (now right)",
       up,
       {{"A", 1000}, {"B", kCir}, {"C", kCir}, {"A", kCir}},
       kCir,
       false,
       false,
       {},
       ""},
      {"no uplink ports: nothing to write", {}, {{"A", 1000}}, 0, false, false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KgSwitchQosLimit core{.switch_name = "core-1",
                                .switch_type = 1,
                                .switch_ip = "10.0.0.1",
                                .high_gb = 10,
                                .uplink_ports = c.uplinks};
    const LimitPlan plan = PlanQosLimit(core, c.current, 600);
    EXPECT_EQ(plan.cir_kbps, c.cir);
    EXPECT_EQ(plan.update, c.update);
    EXPECT_EQ(plan.lowering, c.lowering);
    EXPECT_EQ(plan.shown.swip, "10.0.0.1");
    EXPECT_EQ(Shown(plan.shown), c.shown);
    EXPECT_EQ(plan.shown.note, c.note);
  }
}

TEST(PlanQosQueue, WritesTheWholeWantedListAndShowsWhatDiffers) {
  struct Case {
    const char* name;
    std::vector<InterfaceWithDs> wanted;
    std::vector<InterfaceDs> current;
    std::string write;  // %+v of the write list
    Strings shown;
  } cases[] = {
      {"nothing wanted", {}, {{"A", "ds1"}}, "[]", {}},
      {"in sync; an unlisted interface keeps its domain",
       {{"A", "ds1"}},
       {{"Z", "other"}, {"A", "ds1"}},
       "[]",
       {}},
      {"one differs: the whole list is written, an empty ds left out",
       {{"A", "ds1"}, {"B", "ds2"}, {"C", ""}},
       {{"A", "ds1"}, {"B", "old"}, {"C", "x"}},
       "[{IfName:A DsName:ds1} {IfName:B DsName:ds2}]",
       {"B: old → ds2"}},
      {"an interface the switch lacks shows as none",
       {{"A", "ds1"}, {"B", "ds2"}},
       {{"A", "ds1"}},
       "[{IfName:A DsName:ds1} {IfName:B DsName:ds2}]",
       {"B: (none) → ds2"}},
      {"the switch reports nothing: every interface is new",
       {{"A", "ds1"}, {"B", "ds2"}},
       {},
       "[{IfName:A DsName:ds1} {IfName:B DsName:ds2}]",
       {"A: (none) → ds1", "B: (none) → ds2"}},
      {"the later wanted entry for a name wins; both are written",
       {{"A", "a"}, {"A", "b"}},
       {{"A", "a"}},
       "[{IfName:A DsName:a} {IfName:A DsName:b}]",
       {"A: a → b"}},
      {"the later switch entry for a name is the current one",
       {{"A", "ds1"}},
       {{"A", "ds1"}, {"A", "old"}},
       "[{IfName:A DsName:ds1}]",
       {"A: old → ds1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KgInterfaceSwitchInfo sw{.swip = "10.0.0.2", .interfaces = c.wanted};
    const QueuePlan plan = PlanQosQueue(sw, c.current);
    EXPECT_EQ(Strf("%+v", plan.write), c.write);
    EXPECT_EQ(plan.differ.empty(), c.shown.empty());
    EXPECT_EQ(plan.shown.swip, "10.0.0.2");
    EXPECT_EQ(Shown(plan.shown), c.shown);
    EXPECT_EQ(plan.shown.note, "");
  }
}

TEST(PlanRateLimits, UsablePortsThatDifferAreWrittenTheOthersRefused) {
  struct Case {
    const char* name;
    std::vector<BurstWithUplinkPort> ports;
    std::vector<QosIfLr> current;
    std::string write;  // %+v of the write list
    Strings shown;
    std::string refused;  // the bandwidths' error, "" when all are usable
  } cases[] = {
      {"no ports", {}, {{"A", 5}}, "[]", {}, ""},
      {"differing and missing ports, whatever their status; matching ones left",
       {{"A", "1", 2}, {"B", "2", 2.5}, {"C", "", 1}},
       {{"A", 2000000}, {"B", 1000}, {"X", 7}},
       "[{IfName:B CirKbps:2500000} {IfName:C CirKbps:1000000}]",
       {"B: CIR 1000 → CIR 2500000", "C: (none) → CIR 1000000"},
       ""},
      {"unusable bandwidths are neither written nor shown, only refused",
       {{"A", "1", 0}, {"B", "2", 2}, {"C", "1", -1}},
       {{"A", 5}},
       "[{IfName:B CirKbps:2000000}]",
       {"B: (none) → CIR 2000000"},
       "bandwidth 0 of port A is not a usable rate limit; not written; "
       "bandwidth -1 of port C is not a usable rate limit; not written"},
      {"every bandwidth unusable: nothing written",
       {{"A", "2", 0}},
       {},
       "[]",
       {},
       "bandwidth 0 of port A is not a usable rate limit; not written"},
      {"the later entry for a port wins (now wrong)",
       {{"A", "2", 2}},
       {{"A", 2000000}, {"A", 5}},
       "[{IfName:A CirKbps:2000000}]",
       {"A: CIR 5 → CIR 2000000"},
       ""},
      {"the later entry for a port wins (now right)",
       {{"A", "2", 2}},
       {{"A", 5}, {"A", 2000000}},
       "[]",
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RateLimitPlan plan = PlanRateLimits("10.0.0.3", c.ports, c.current);
    EXPECT_EQ(Strf("%+v", plan.write), c.write);
    EXPECT_EQ(plan.shown.swip, "10.0.0.3");
    EXPECT_EQ(Shown(plan.shown), c.shown);
    EXPECT_EQ(plan.shown.note, "");
    EXPECT_EQ(plan.bandwidths ? std::string() : plan.bandwidths.error().text(), c.refused);
  }
}

TEST(ShowPolicyDecision, WithdrawalsFirstThenApplications) {
  struct Case {
    const char* name;
    GlobalPolicyDecision decision;
    Strings shown;
  } cases[] = {
      {"nothing to do", {}, {}},
      {"withdrawn as read, applied inbound",
       {.add_policies = {{"PBR_B", "inbound"}, {"V6_PBR_B", "inbound"}},
        .undo_policies = {{"PBR_A", "inbound"}, {"V6_PBR_A", "inbound"}}},
       {"PBR_A: inbound → (none)", "V6_PBR_A: inbound → (none)", "PBR_B: (none) → inbound",
        "V6_PBR_B: (none) → inbound"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SwitchPlan shown = ShowPolicyDecision("10.0.0.4", c.decision);
    EXPECT_EQ(shown.swip, "10.0.0.4");
    EXPECT_EQ(Shown(shown), c.shown);
    EXPECT_EQ(shown.note, "");
  }
}

TEST(PlanAclIpGroup, RewriteWhenAFamilyDiffersShowingEachAddressThatComesOrGoes) {
  auto rules4 = [](const Strings& sources) {
    std::vector<AclRuleAdv4> out;
    for (const auto& s : sources) out.push_back({.acl_action = "permit", .acl_source_ip = s});
    return out;
  };
  auto rules6 = [](const Strings& sources) {
    std::vector<AclRuleAdv6> out;
    for (const auto& s : sources) out.push_back({.acl_action = "permit", .acl_source_ip = s});
    return out;
  };
  struct Case {
    const char* name;
    Strings want4, want6, have4, have6;
    bool rewrite;
    Strings shown;
    std::string note;
    std::string err;  // the plan's error; "" when it plans
  } cases[] = {
      {"nothing wanted, nothing held", {}, {}, {}, {}, false, {}, "", ""},
      {"the same addresses in another order",
       {"10.0.0.2", "10.0.0.1"},
       {"2001:db8::1"},
       {"10.0.0.1", "10.0.0.2"},
       {"2001:db8::1"},
       false,
       {},
       "",
       ""},
      {"one family differs: each address whose count differs, in byte order",
       {"10.0.0.9", "10.0.0.1", "10.0.0.9"},
       {"2001:db8::1"},
       {"10.0.0.1", "10.0.0.3"},
       {"2001:db8::1"},
       true,
       {"ACL 3000 IPv4 10.0.0.3: permit → (none)", "ACL 3000 IPv4 10.0.0.9: (none) → permit",
        "ACL 3000 IPv4 10.0.0.9: (none) → permit"},
       "ACL 3000 rewritten: 3 rules removed, 4 written",
       ""},
      {"IPv6 differs; IPv4 changes would come first",
       {"10.0.0.2"},
       {"2001:db8::2"},
       {"10.0.0.1"},
       {"2001:db8::1"},
       true,
       {"ACL 3000 IPv4 10.0.0.1: permit → (none)", "ACL 3000 IPv4 10.0.0.2: (none) → permit",
        "ACL 3000 IPv6 2001:db8::1: permit → (none)", "ACL 3000 IPv6 2001:db8::2: (none) → permit"},
       "ACL 3000 rewritten: 2 rules removed, 2 written",
       ""},
      {"nothing wanted: every held rule goes",
       {},
       {},
       {"10.0.0.1"},
       {},
       true,
       {"ACL 3000 IPv4 10.0.0.1: permit → (none)"},
       "ACL 3000 rewritten: 1 rules removed, 0 written",
       ""},
      {"an invalid IPv4 address is refused even when the rules match it",
       {"10.0.0.256"},
       {},
       {"10.0.0.256"},
       {},
       false,
       {},
       "",
       "无效的IPv4地址: 10.0.0.256"},
      {"an IPv4 address in the IPv6 list is refused",
       {"10.0.0.1"},
       {"10.0.0.2"},
       {},
       {},
       false,
       {},
       "",
       "无效的IPv6地址: 10.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BurstIpResp want{.kg_group = "kg-srv",
                           .switch_name = "core-1",
                           .switch_type = 1,
                           .switch_ip = "10.0.0.5",
                           .ip = c.want4,
                           .ipv6 = c.want6};
    const auto plan = PlanAclIpGroup(want, {rules4(c.have4), rules6(c.have6)});
    if (!c.err.empty()) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error().text();
    EXPECT_EQ(plan->rewrite, c.rewrite);
    EXPECT_EQ(plan->shown.swip, "10.0.0.5");
    EXPECT_EQ(Shown(plan->shown), c.shown);
    EXPECT_EQ(plan->shown.note, c.note);
  }
}

}  // namespace
}  // namespace qos
