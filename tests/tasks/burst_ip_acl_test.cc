// The burst-IP ACL body against a simulated central server and switch over
// real HTTP and SSH on loopback: when ACL 3000 is rewritten and how, what the
// switch holds afterwards, and the lines and alerts of every failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "api/records.h"
#include "support/task_env.h"
#include "switch-sim/faults.h"
#include "switch-sim/tables.h"

namespace qos {
namespace {

using namespace std::chrono_literals;
using switchsim::Fault;
using switchsim::FaultKind;
using switchsim::RpcErrorFault;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testing::TaskEnv;
using json = nlohmann::json;
using Strings = std::vector<std::string>;

// The server's answer; kg_group differs from the configured one on purpose.
json Burst(const Strings& ip, const Strings& ipv6, const std::string& swip = "127.0.0.1") {
  // The two group names let a test tell which one the task used: start and end lines carry the
  // configured kg-test, while alerts from the switch read and write steps carry kg-srv from this
  // answer.
  return {{"kg_group", "kg-srv"},
          {"switch_name", "core-1"},
          {"switch_type", 1},
          {"switch_IP", swip},
          {"ip", ip},
          {"ipv6", ipv6}};
}

// Rules as the agent itself writes them, numbered from 1.
void Seed(TaskEnv& env, const Strings& v4, const Strings& v6) {
  // The rows go straight into the simulator's datastore, so seeding adds nothing to the
  // operations, edits or sessions a test counts later.
  std::vector<AclRuleAdv4> r4;
  for (size_t i = 0; i < v4.size(); ++i) {
    const int64_t n = static_cast<int64_t>(i + 1);
    // Values are given by position in the order of the struct's fields. The rewrite test prints a
    // seeded rule back in full in its undo line, so changing a value here means changing that
    // expected text too.
    r4.push_back({"rule_" + std::to_string(n), n, "permit", false, 0, v4[i], "0.0.0.0", "0.0.0.0",
                  "255.255.255.255", "_public_", false, false});
  }
  std::vector<AclRuleAdv6> r6;
  for (size_t i = 0; i < v6.size(); ++i) {
    const int64_t n = static_cast<int64_t>(i + 1);
    // The members after the VRF name keep their defaults, which the undo line shows as two empty
    // mask modes and AclHoPort:false.
    r6.push_back({"rule_" + std::to_string(n), n, "permit", false, 0, v6[i], "128", "_public_"});
  }
  auto& ds = env.sw(0).datastore();
  // An empty list writes nothing and leaves the table as the simulator created it. A failed ASSERT
  // in this helper returns from Seed only, so the calling test still runs on.
  if (!r4.empty()) {
    ASSERT_TRUE(switchsim::WriteTable(ds, switchsim::AclRules4Path("3000"), r4).has_value());
  }
  if (!r6.empty()) {
    ASSERT_TRUE(switchsim::WriteTable(ds, switchsim::AclRules6Path("3000"), r6).has_value());
  }
}

// ACL 3000 on the switch as "name id source" per rule.
template <class Rule>
Strings Table(TaskEnv& env, const std::string& path) {
  Strings out;
  // Rows keep the order the datastore returns. A rule without a source still yields its separator,
  // so it reads "rule_2 2 " with a trailing space.
  for (const auto& r : switchsim::ReadTable<Rule>(env.sw(0).datastore(), path))
    out.push_back(r.acl_rule_name + " " + std::to_string(r.acl_rule_id) + " " + r.acl_source_ip);
  return out;
}
Strings Table4(TaskEnv& env) { return Table<AclRuleAdv4>(env, switchsim::AclRules4Path("3000")); }
Strings Table6(TaskEnv& env) { return Table<AclRuleAdv6>(env, switchsim::AclRules6Path("3000")); }

// Counts from the start of the env across all firings and includes edits the switch refused, so a
// second run's expected number contains the first run's.
size_t EditCount(TaskEnv& env) { return env.sw(0).Rpcs("edit-config").size(); }

// The IPv6 list is the same on both sides here, yet it is removed and added again because IPv4
// differs: one difference rewrites both families.
TEST(BurstIpAclTest, RewriteRemovesEverythingReadAndAddsTheServerListsInOrder) {
  TaskEnv env(1);
  Seed(env, {"10.0.0.1"}, {"2001:db8::1"});
  env.AnswerData(kPathGetBusinessBurstIp,
                 Burst({"10.0.0.9", "10.0.0.1", "10.0.0.9"}, {"2001:db8::1"}));

  EXPECT_TRUE(env.Fire("QosAclIpGroup", env.Deadline(60s)));

  // A removal logs the whole rule as read from the switch, not just its address, so this is Seed's
  // first IPv4 row with every field.
  const std::string undo4 =
      "[{AclRuleName:rule_1 AclRuleID:1 AclAction:permit AclLogFlag:false AclProtocol:0 "
      "AclSourceIp:10.0.0.1 "
      "AclSrcWild:0.0.0.0 AclDestIp:0.0.0.0 AclDestWild:255.255.255.255 VrfName:_public_ "
      "AclTtlExpired:false "
      "AclProtocolZero:false}]";
  const std::string undo6 =
      "[{AclRuleName:rule_1 AclRuleID:1 AclAction:permit AclLogFlag:false AclProtocol:0 "
      "AclSourceIp:2001:db8::1 "
      "AclSrcWild:128 VrfName:_public_ AclSrcMaskMode: AclDestMaskMode: AclHoPort:false}]";
  // ElementsAre pins the full log: an extra, missing or reordered line fails. The labels are
  // compared as the task writes them, including the IPv4 undo line that says "ipv6 burstIp".
  EXPECT_THAT(
      env.Log("setQosBurstIp"),
      ElementsAre(
          "INFO SetQosBurstIp Task starting for kg-test",
          "INFO api request for velmark/get_business_burst_ip resp: {KgGroup:kg-srv "
          "SwitchName:core-1 SwitchType:1 SwitchIP:127.0.0.1 Ip:[10.0.0.9 10.0.0.1 10.0.0.9] "
          "Ipv6:[2001:db8::1]}",
          "INFO [getIpv4AndIpv6] 当前IPv4: 10.0.0.1", "INFO [getIpv4AndIpv6] 当前IPv6: 2001:db8::1",
          "INFO setQosBurstIp task for ipv4 burstIp addIpv4:[10.0.0.9 10.0.0.1 10.0.0.9]",
          "INFO setQosBurstIp task for ipv6 burstIp undoIpv4:" + undo4,
          "INFO setQosBurstIp task for ipv6 burstIp addIpv6:[2001:db8::1]",
          "INFO setQosBurstIp task for ipv6 burstIp undoIpv6:" + undo6,
          "INFO SetQosBurstIp Task ending for kg-test"));
  // Two sessions one after the other: the read, then remove 4, remove 6, add 4, add 6.
  EXPECT_THAT(env.Ops(0),
              ElementsAre("get-config", "get-config", "close-session", "edit-config", "edit-config",
                          "edit-config", "edit-config", "close-session"));
  EXPECT_EQ(env.Sessions(0), 2u);
  EXPECT_THAT(Table4(env),
              ElementsAre("rule_1 1 10.0.0.9", "rule_2 2 10.0.0.1", "rule_3 3 10.0.0.9"));
  EXPECT_THAT(Table6(env), ElementsAre("rule_1 1 2001:db8::1"));
  // The request names the configured group, although the answer comes back under kg-srv.
  ASSERT_THAT(env.central().RequestsTo(kPathGetBusinessBurstIp), SizeIs(1));
  EXPECT_EQ(env.central().RequestsTo(kPathGetBusinessBurstIp)[0].body, R"({"kg_group":"kg-test"})");
  EXPECT_THAT(env.Alerts(), IsEmpty());
}

// Which runs write and what the switch holds afterwards.
TEST(BurstIpAclTest, ComparisonDecidesTheRewrite) {
  // Each row gives the switch's rules before the run, the server's answer, and the edits and
  // tables expected after it.
  struct Case {
    const char* name;
    Strings have4, have6;  // on the switch
    json answer;
    Strings want_ops;  // edit-configs only
    Strings want4, want6;
  };
  // The four edits are remove IPv4, remove IPv6, add IPv4, add IPv6. A step with nothing to remove
  // or add sends no edit, which is why emptying both tables takes two.
  const Strings rewrite_all = {"edit-config", "edit-config", "edit-config", "edit-config"};
  // Order does not count in the comparison but spelling does: 2001:DB8:0::1 is the same address as
  // 2001:db8::1, yet it causes a rewrite. That row needs only two edits, since IPv4 is empty on
  // both sides.
  const Case cases[] = {
      {"same addresses in another order",
       {"10.0.0.1", "10.0.0.2"},
       {"2001:db8::1", "2001:db8::2"},
       Burst({"10.0.0.2", "10.0.0.1"}, {"2001:db8::2", "2001:db8::1"}),
       {},
       {"rule_1 1 10.0.0.1", "rule_2 2 10.0.0.2"},
       {"rule_1 1 2001:db8::1", "rule_2 2 2001:db8::2"}},
      {"both lists absent, ACL 3000 empty",
       {},
       {},
       {{"kg_group", "kg-srv"}, {"switch_IP", "127.0.0.1"}},
       {},
       {},
       {}},
      {"both lists empty: all rules removed, a rule without source among them",
       {"10.0.0.1", ""},
       {"2001:db8::1"},
       Burst({}, {}),
       {"edit-config", "edit-config"},
       {},
       {}},
      {"only IPv6 differs: IPv4 rewritten too",
       {"10.0.0.1"},
       {"2001:db8::1"},
       Burst({"10.0.0.1"}, {"2001:db8::2"}),
       rewrite_all,
       {"rule_1 1 10.0.0.1"},
       {"rule_1 1 2001:db8::2"}},
      {"IPv6 in another textual form",
       {},
       {"2001:db8::1"},
       Burst({}, {"2001:DB8:0::1"}),
       {"edit-config", "edit-config"},
       {},
       {"rule_1 1 2001:DB8:0::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh env per row starts the edit count, sessions, log and tables anew, so no row sees
    // what an earlier one left.
    TaskEnv env(1);
    Seed(env, c.have4, c.have6);
    env.AnswerData(kPathGetBusinessBurstIp, c.answer);
    EXPECT_TRUE(env.Fire("QosAclIpGroup", env.Deadline(60s)));
    // Builds a list of as many "edit-config" strings as there were edits, so this compares the
    // number of edits.
    EXPECT_EQ(Strings(EditCount(env), "edit-config"), c.want_ops);
    EXPECT_EQ(Table4(env), c.want4);
    EXPECT_EQ(Table6(env), c.want6);
    const auto log = env.Log("setQosBurstIp");
    // The two paths end with different lines: the run that changes nothing writes a lower-case
    // "setQosBurstIp", the rewriting run "SetQosBurstIp". Without a rewrite there is just the
    // reading session; a rewrite opens a second one.
    if (c.want_ops.empty()) {
      EXPECT_THAT(log, Contains("INFO no need to SetQosBurstIp"));
      EXPECT_EQ(log.back(), "INFO setQosBurstIp Task ending for kg-test");
      EXPECT_EQ(env.Sessions(0), 1u);
    } else {
      EXPECT_THAT(log, Not(Contains("INFO no need to SetQosBurstIp")));
      EXPECT_EQ(log.back(), "INFO SetQosBurstIp Task ending for kg-test");
      EXPECT_EQ(env.Sessions(0), 2u);
    }
  }
}

// An empty string in the server's list passes the address check and becomes a rule with no source.
TEST(BurstIpAclTest, EmptyServerStringIsAddedAndKeepsTheSwitchRewritten) {
  TaskEnv env(1);
  Seed(env, {"10.0.0.1"}, {});
  env.AnswerData(kPathGetBusinessBurstIp, Burst({"10.0.0.1", ""}, {}));
  EXPECT_TRUE(env.Fire("QosAclIpGroup", env.Deadline(60s)));
  EXPECT_THAT(Table4(env), ElementsAre("rule_1 1 10.0.0.1", "rule_2 2 "));
  EXPECT_EQ(EditCount(env), 2u);  // remove IPv4, add IPv4

  // The empty source never matches, so the next run rewrites again.
  EXPECT_TRUE(env.Fire("QosAclIpGroup", env.Deadline(60s)));
  // Two edits from each run: the unchanged answer did not stop the second rewrite.
  EXPECT_EQ(EditCount(env), 4u);
  EXPECT_THAT(Table4(env), ElementsAre("rule_1 1 10.0.0.1", "rule_2 2 "));
}

TEST(BurstIpAclTest, InvalidAddressChangesNothingAlertsOnceAndFailsTheRun) {
  TaskEnv env(1);
  Seed(env, {"10.0.0.1"}, {"2001:db8::1"});
  env.AnswerData(kPathGetBusinessBurstIp, Burst({"10.0.0.2"}, {"2001:db8::2", "::ffff:10.0.0.1"}));

  Result<void> err = env.Fire("QosAclIpGroup", env.Deadline(60s));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "无效的IPv6地址: ::ffff:10.0.0.1");
  const std::string line = "ERROR JudgeIpv4AndIpv6Rules error: 无效的IPv6地址: ::ffff:10.0.0.1";
  EXPECT_EQ(env.Log("setQosBurstIp").back(), line);
  // This alert carries the configured kg-test, unlike those of the read and write steps, which
  // carry the server's kg-srv.
  EXPECT_THAT(
      env.Alerts(),
      ElementsAre(
          "Qos突发IP任务|kg-test|JudgeIpv4AndIpv6Rules|127.0.0.1|无效的IPv6地址: ::ffff:10.0.0.1"));
  EXPECT_THAT(env.LogAtAlert(0, "setQosBurstIp"), Contains(line));  // logged before the alert
  EXPECT_EQ(EditCount(env), 0u);
  EXPECT_THAT(Table4(env), ElementsAre("rule_1 1 10.0.0.1"));
}

TEST(BurstIpAclTest, FailedIpv6RemovalEndsQuietlyAndTheNextRunRepairs) {
  TaskEnv env(1);
  Seed(env, {"10.0.0.1"}, {"2001:db8::1"});
  env.AnswerData(kPathGetBusinessBurstIp, Burst({"10.0.0.2"}, {"2001:db8::2"}));
  // Refuse the edit right after the one that removed the IPv4 rules.
  switchsim::Switch& sw = env.sw(0);
  std::atomic<bool> armed{false};
  // The sink sees the IPv4 removal as a change to aclRuleAdv4 and only then adds the one-shot
  // refusal, so it hits the next edit, the IPv6 removal. exchange returns the old value, so later
  // IPv4 changes add no second fault.
  sw.SetChangeSink([&](const std::string& line) {
    if (line.find("aclRuleAdv4") != std::string::npos && !armed.exchange(true))
      sw.AddFault(RpcErrorFault("edit-config", "busy", 1));
  });

  // A failed write is told by its line and alert, but the firing still returns success; a failed
  // read returns an error.
  EXPECT_TRUE(env.Fire("QosAclIpGroup", env.Deadline(60s)));
  // The sink holds references to locals that are destroyed before env, so it is detached once the
  // failing run is over.
  sw.SetChangeSink(nullptr);
  const std::string cause = "设置 IPv6 ACL 失败: netconf error: application operation-failed: busy";
  const std::string line =
      "ERROR [setIpv4AndIpv6] 删除IPv6 ACL规则失败, kgName: kg-srv, swip: 127.0.0.1, error: " +
      cause;
  EXPECT_EQ(env.Log("setQosBurstIp").back(), line);  // no end line
  EXPECT_THAT(
      env.Alerts(),
      ElementsAre("Qos突发IP任务|kg-srv|setIpv4AndIpv6 删除IPv6 ACL规则|127.0.0.1|" + cause));
  EXPECT_THAT(env.LogAtAlert(0, "setQosBurstIp"), Not(Contains(line)));  // alert first
  // Both the accepted IPv4 removal and the refused IPv6 removal count; neither add was sent.
  EXPECT_EQ(EditCount(env), 2u);  // stopped at the first failure
  EXPECT_THAT(Table4(env), IsEmpty());
  EXPECT_THAT(Table6(env), ElementsAre("rule_1 1 2001:db8::1"));

  EXPECT_TRUE(env.Fire("QosAclIpGroup", env.Deadline(60s)));
  EXPECT_EQ(env.Log("setQosBurstIp").back(), "INFO SetQosBurstIp Task ending for kg-test");
  // IPv4 is already empty, so its removal is skipped and this run adds three edits to the earlier
  // two.
  EXPECT_EQ(EditCount(env), 5u);  // remove IPv6, add IPv4, add IPv6
  EXPECT_THAT(Table4(env), ElementsAre("rule_1 1 10.0.0.2"));
  EXPECT_THAT(Table6(env), ElementsAre("rule_1 1 2001:db8::2"));
}

// A failed read: the run's error, its line, then its alert, and no write.
TEST(BurstIpAclTest, ReadStepFailures) {
  struct Case {
    const char* name;
    std::string swip;
    std::vector<Fault> faults;
    bool bad_ipv6_rule;  // a stored IPv6 rule whose ID is not a number
    std::string error;   // prefix of the run's error
    // Whether the error holds an underlying cause: of these rows, only the failed connection does.
    bool wrapped;
    std::string line;   // prefix of the ERROR line
    std::string alert;  // prefix
  };
  const Case cases[] = {
      {"switch unreachable",
       TaskEnv::DeadAddress(),
       {},
       false,
       "kgName: kg-srv, 初始化 NetConf 管理器 127.0.0.250 失败: 拨号/握手失败: ",
       true,
       "ERROR kgName: kg-srv, initNetconfManager for getIpv4AndIpv6 failed: 拨号/握手失败: ",
       "Qos突发IP任务|kg-srv|getIpv4AndIpv6 Init NetConf|127.0.0.250|拨号/握手失败: "},
      {"IPv4 read refused",
       "127.0.0.1",
       {RpcErrorFault("get-config", "refused", 1)},
       false,
       "kgName: kg-srv, 获取IPv4 ACL规则 127.0.0.1 失败: failed to get ACL group: netconf error: "
       "application "
       "operation-failed: refused",
       false,
       "ERROR kgName: kg-srv, 获取IPv4 ACL规则 127.0.0.1 失败: failed to get ACL group: netconf "
       "error: "
       "application operation-failed: refused",
       "Qos突发IP任务|kg-srv|getIpv4AndIpv6 获取IPv4 ACL规则|127.0.0.1|failed to get ACL group: "
       "netconf error: "
       "application operation-failed: refused"},
      {"IPv6 reply unreadable",
       "127.0.0.1",
       {},
       true,
       "kgName: kg-srv, 获取IPv6 ACL规则 127.0.0.1 失败: failed to decode ACL config: ",
       false,
       "ERROR kgName: kg-srv, 获取IPv6 ACL规则 127.0.0.1 失败: failed to decode ACL config: ",
       "Qos突发IP任务|kg-srv|getIpv4AndIpv6 获取IPv6 ACL规则|127.0.0.1|failed to decode ACL "
       "config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskEnv env(1);
    Seed(env, {"10.0.0.1"}, {});
    if (c.bad_ipv6_rule) {
      // Written as raw entries because AclRuleAdv6 holds the ID as a number and could not carry
      // "x". The IPv4 read before it still succeeds, so the failure lands on the IPv6 decode.
      ASSERT_TRUE(
          env.sw(0)
              .datastore()
              .WriteEntries(
                  switchsim::AclRules6Path("3000"),
                  {{{"aclRuleName", "rule_1"}, {"aclRuleID", "x"}, {"aclSourceIp", "2001:db8::1"}}})
              .has_value());
    }
    for (const auto& f : c.faults) env.sw(0).AddFault(f);
    env.AnswerData(kPathGetBusinessBurstIp, Burst({"10.0.0.2"}, {}, c.swip));

    Result<void> err = env.Fire("QosAclIpGroup", env.Deadline(60s));
    ASSERT_FALSE(err);
    EXPECT_THAT(err.error().text(), StartsWith(c.error));
    EXPECT_EQ(err.error().cause() != nullptr, c.wrapped);
    EXPECT_THAT(env.Log("setQosBurstIp").back(), StartsWith(c.line));
    const auto alerts = env.Alerts();
    ASSERT_THAT(alerts, SizeIs(1));
    EXPECT_THAT(alerts[0], StartsWith(c.alert));
    EXPECT_THAT(env.LogAtAlert(0, "setQosBurstIp"),
                Contains(StartsWith(c.line)));  // line before alert
    EXPECT_EQ(EditCount(env), 0u);
    // Zero sessions for the unreachable address, at most one for the others: a failed read does
    // not open the writing session.
    EXPECT_LE(env.Sessions(0), 1u);
  }
}

TEST(BurstIpAclTest, ServerFailuresEndTheRunWithSuccessAndNoSwitchContact) {
  struct Case {
    const char* name;
    centralsim::Answer answer;
    std::string line;
  };
  // An answer lacking switch_IP or kg_group counts as no data even with code 0, and even when it
  // lists addresses as the second row does.
  const Case cases[] = {
      {"server refuses", centralsim::Answer::Envelope(3, "denied"),
       "ERROR api request for velmark/get_business_burst_ip error: API请求失败: denied"},
      {"no switch_IP",
       centralsim::Answer::Envelope(0, "success",
                                    json{{"kg_group", "kg-srv"}, {"ip", {"1.1.1.1"}}}),
       "ERROR api request for velmark/get_business_burst_ip no data, KgGroup:kg-test"},
      {"no kg_group", centralsim::Answer::Envelope(0, "success", json{{"switch_IP", "127.0.0.1"}}),
       "ERROR api request for velmark/get_business_burst_ip no data, KgGroup:kg-test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskEnv env(1);
    env.central().SetAnswer(kPathGetBusinessBurstIp, c.answer);
    // Server failures leave only an ERROR line: the firing returns success and no alert is sent.
    EXPECT_TRUE(env.Fire("QosAclIpGroup", env.Deadline(60s)));
    EXPECT_EQ(env.Log("setQosBurstIp").back(), c.line);
    EXPECT_THAT(env.Ops(0), IsEmpty());
    EXPECT_THAT(env.Alerts(), IsEmpty());
  }
}

// The read still waiting at the deadline is abandoned with its session and
// told nowhere (the firing's wrapper tells the time-out): no line, no alert,
// nothing written, nothing more asked.
TEST(BurstIpAclTest, DeadlinePassingDuringTheReadAbandonsItAndWritesNothing) {
  TaskEnv env(1);
  Seed(env, {"10.0.0.1"}, {});
  env.AnswerData(kPathGetBusinessBurstIp, Burst({"10.0.0.2"}, {}));
  // The first get-config is held for 3 s against a deadline of 1.5 s, so the deadline falls while
  // the IPv4 read is still waiting.
  env.sw(0).AddFault(
      Fault{.kind = FaultKind::kDelay, .operations = {"get-config"}, .delay = 3s, .times = 1});

  EXPECT_FALSE(env.Fire("QosAclIpGroup", env.Deadline(1500ms)));
  EXPECT_EQ(env.Log("setQosBurstIp").back(),
            "INFO api request for velmark/get_business_burst_ip resp: {KgGroup:kg-srv "
            "SwitchName:core-1 SwitchType:1 SwitchIP:127.0.0.1 Ip:[10.0.0.2] Ipv6:[]}");
  EXPECT_THAT(env.Alerts(), IsEmpty());
  EXPECT_EQ(EditCount(env), 0u);
  // Neither the IPv6 read nor a close-session follows, which shows the session was dropped rather
  // than closed in order.
  EXPECT_THAT(env.Ops(0), ElementsAre("get-config"));
  EXPECT_THAT(Table4(env), ElementsAre("rule_1 1 10.0.0.1"));
}

}  // namespace
}  // namespace qos
