// The global traffic-policy body against a simulated central server and
// switch over real HTTP and SSH on loopback: rate limits from bandwidths,
// per-port withdraw and apply by burst status, and every failure's lines and
// alerts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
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
using Policies = std::vector<QosGlobalPolicyApply>;

// The two ports used in nearly all cases. A policy belongs to a port through its name, as in
// "PBR_" or "V6_PBR_" followed by the port.
const std::string kP = "100GE1/0/1";
const std::string kQ = "100GE1/0/2";

// Without a bandwidth the key is left out of the object altogether, so a field the server did not
// send can be tested apart from an explicit 0.
json Port(const std::string& name, const std::string& status, std::optional<double> bandwidth) {
  json p = {{"uplink_port", name}, {"status", status}};
  if (bandwidth) p["bandwidth"] = *bandwidth;
  return p;
}

// The server's answer; kg_group differs from the configured one on purpose.
json Answer(const std::vector<json>& ports, const std::string& swip = "127.0.0.1") {
  // Because the names differ, the tests can tell which one is used where: the request and the
  // start and end lines carry "kg-test", the alerts and step errors "kg-srv".
  return {{"kg_group", "kg-srv"},
          {"switch_name", "core-1"},
          {"switch_type", 1},
          {"switch_IP", swip},
          {"ports", ports}};
}

void SetPolicies(TaskEnv& env, const Policies& rows) {
  // An empty list leaves the policy table as the environment made it instead of writing an empty
  // one.
  if (rows.empty()) return;
  ASSERT_TRUE(switchsim::WriteTable(env.sw(0).datastore(), switchsim::kGlobalPoliciesPath, rows)
                  .has_value());
}

// The applied policies as "name direction", sorted.
Strings Applied(TaskEnv& env) {
  Strings out;
  for (const auto& p : switchsim::ReadTable<QosGlobalPolicyApply>(env.sw(0).datastore(),
                                                                  switchsim::kGlobalPoliciesPath))
    out.push_back(p.policy_name + " " + p.direction);
  // Frees the expected lists from the switch's row order, but they have to be written in byte
  // order. A space sorts before an underscore, so "PBR inbound" comes before "PBR_ inbound".
  std::sort(out.begin(), out.end());
  return out;
}

// Not sorted, unlike Applied: rows come in the switch's order. The tests rely on a rewritten row
// keeping its place and new ones following, so expected lists here follow that order.
Strings Limits(TaskEnv& env) {
  Strings out;
  for (const auto& lr : env.RateLimits(0)) out.push_back(lr.if_name + " " + std::to_string(lr.cir));
  return out;
}

// Counts the requests that arrived, including those the switch refused, so a rejected edit still
// adds one.
size_t EditCount(TaskEnv& env) { return env.sw(0).Rpcs("edit-config").size(); }

// Arms `fault` on the switch once an edit changes an entry whose change line
// holds `what`; the rpcs after that edit see it.
void ArmAfterChange(TaskEnv& env, const std::string& what, Fault fault) {
  switchsim::Switch& sw = env.sw(0);
  // Shared because the sink outlives this function, and atomic because the sink may be called from
  // the switch's side while the test thread waits in Fire.
  auto armed = std::make_shared<std::atomic<bool>>(false);
  // The sink holds the switch by reference and copies the rest, so it must not be used after the
  // environment is gone. Seed the switch before calling this, or the seeding itself could be taken
  // for the awaited change.
  sw.SetChangeSink([&sw, what, fault, armed](const std::string& line) {
    // The text is tested first, so a line that does not match leaves the flag alone. The exchange
    // then lets only the first match add the fault, even if one edit reports several matching
    // lines.
    if (line.find(what) != std::string::npos && !armed->exchange(true)) sw.AddFault(fault);
  });
}

// Prefix matching lets the expected text stop before details that vary, such as the wording of a
// failed connection.
bool HasLineStarting(const Strings& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.starts_with(prefix); });
}

// One complete run pinned down to its exact log, operations and sessions, so a change in the order
// of steps or in a line's wording shows up here first.
TEST(GlobalPolicyTest, RateLimitsThenWithdrawBeforeApplyInThreeSessions) {
  TaskEnv env(1);
  // The first port already has its 10 × 1000000, so it is not rewritten. The second has no row and
  // gets 2.5 × 1000000 = 2500000. The third row is a port the server does not list and stays out
  // of the write.
  env.SetRateLimits(0, {{kP, 10000000}, {"10GE1/0/9", 5}});
  // Each row tests one edge of the withdraw rule. The port's inbound policies with PBR in the
  // prefix go, XPBRY included; the outbound one, the QOS one and the other port's policy stay.
  SetPolicies(env, {{"PBR_" + kP, "inbound"},
                    {"PBR_" + kP, "outbound"},
                    {"V6_PBR_" + kP, "inbound"},
                    {"XPBRY_" + kP, "inbound"},
                    {"QOS_" + kP, "inbound"},
                    {"PBR_" + kQ, "inbound"}});
  // Status "1" withdraws the port's policies and "2" applies them. The second port already has its
  // PBR policy, so only the V6_PBR one is missing.
  env.AnswerData(kPathGetUplinkPortBurstStatus, Answer({Port(kP, "1", 10), Port(kQ, "2", 2.5)}));

  EXPECT_TRUE(env.Fire("QosGlobalPolicy", env.Deadline(60s)));

  // Policies in the order they were seeded, since the run logs what it read without sorting it.
  const std::string current =
      "[{PolicyName:PBR_100GE1/0/1 Direction:inbound} {PolicyName:PBR_100GE1/0/1 "
      "Direction:outbound} "
      "{PolicyName:V6_PBR_100GE1/0/1 Direction:inbound} {PolicyName:XPBRY_100GE1/0/1 "
      "Direction:inbound} "
      "{PolicyName:QOS_100GE1/0/1 Direction:inbound} {PolicyName:PBR_100GE1/0/2 "
      "Direction:inbound}]";
  // ElementsAre demands these lines and no others, in this order. The "end get check" lines come
  // from the read after the writes, so they list the resulting table and not the planned one.
  EXPECT_THAT(
      env.Log("setGlobalPolicy"),
      ElementsAre(
          "INFO setGlobalPolicy Task starting for kg-test",
          "INFO SetGlobalPolicy Task Api Request For velmark/get_uplink_port_burst_status "
          "{KgGroup:kg-srv "
          "SwitchName:core-1 SwitchType:1 SwitchIP:127.0.0.1 Ports:[{UplinkPort:100GE1/0/1 "
          "Status:1 Bandwidth:10} "
          "{UplinkPort:100GE1/0/2 Status:2 Bandwidth:2.5}]}",
          "INFO setGlobalPolicy task get qosLr {IfName:100GE1/0/1 Cir:10000000}",
          "INFO setGlobalPolicy task get qosLr {IfName:10GE1/0/9 Cir:5}",
          "INFO setGlobalPolicy task setInterfacesQosLR [{IfName:100GE1/0/2 CirKbps:2500000}]",
          "INFO setGlobalPolicy task get globalPolicy policyName: PBR_100GE1/0/1 direction: "
          "inbound",
          "INFO setGlobalPolicy task get globalPolicy policyName: PBR_100GE1/0/1 direction: "
          "outbound",
          "INFO setGlobalPolicy task get globalPolicy policyName: V6_PBR_100GE1/0/1 direction: "
          "inbound",
          "INFO setGlobalPolicy task get globalPolicy policyName: XPBRY_100GE1/0/1 direction: "
          "inbound",
          "INFO setGlobalPolicy task get globalPolicy policyName: QOS_100GE1/0/1 direction: "
          "inbound",
          "INFO setGlobalPolicy task get globalPolicy policyName: PBR_100GE1/0/2 direction: "
          "inbound",
          "INFO setGlobalPolicy task current:" + current,
          "INFO setGlobalPolicy task needSetGlobalPolicy:[{PolicyName:V6_PBR_100GE1/0/2 "
          "Direction:inbound}]",
          "INFO setGlobalPolicy task undoGlobalPolicy:[{PolicyName:PBR_100GE1/0/1 "
          "Direction:inbound} "
          "{PolicyName:V6_PBR_100GE1/0/1 Direction:inbound} {PolicyName:XPBRY_100GE1/0/1 "
          "Direction:inbound}]",
          "INFO setGlobalPolicy task end get check {PolicyName:PBR_100GE1/0/1 Direction:outbound}",
          "INFO setGlobalPolicy task end get check {PolicyName:QOS_100GE1/0/1 Direction:inbound}",
          "INFO setGlobalPolicy task end get check {PolicyName:PBR_100GE1/0/2 Direction:inbound}",
          "INFO setGlobalPolicy task end get check {PolicyName:V6_PBR_100GE1/0/2 "
          "Direction:inbound}",
          "INFO setGlobalPolicy Task ending for kg-test"));
  // Each close-session ends one of the three sessions. The last one carries the withdraw, the
  // apply and the re-read together, so the re-read follows both writes on the same connection.
  EXPECT_THAT(env.Ops(0), ElementsAre("get-config", "edit-config", "close-session",  // rate limits
                                      "get-config", "close-session",  // policies read
                                      "edit-config", "edit-config", "get-config", "close-session"));
  EXPECT_EQ(env.Sessions(0), 3u);
  // Index 0 is the rate-limit edit, which leaves the two policy edits at 1 and 2. Only the
  // withdraw carries the remove operation, and that tells them apart.
  const Strings edits = env.Edits(0);
  ASSERT_THAT(edits, SizeIs(3));
  EXPECT_NE(edits[1].find("operation=\"remove\""), std::string::npos);  // withdraw first
  EXPECT_EQ(edits[2].find("operation=\"remove\""), std::string::npos);
  EXPECT_THAT(Applied(env), ElementsAre("PBR_100GE1/0/1 outbound", "PBR_100GE1/0/2 inbound",
                                        "QOS_100GE1/0/1 inbound", "V6_PBR_100GE1/0/2 inbound"));
  EXPECT_THAT(Limits(env), Contains("100GE1/0/2 2500000"));
  // The request names the configured group even though the answer comes back under another name.
  EXPECT_EQ(env.central().RequestsTo(kPathGetUplinkPortBurstStatus).at(0).body,
            R"({"kg_group":"kg-test"})");
  EXPECT_THAT(env.Alerts(), IsEmpty());
}

// One port per case; rate limits already right, so only the policies count.
TEST(GlobalPolicyTest, StatusDecidesThePortsPolicies) {
  struct Case {
    const char* name;
    Policies before;
    std::vector<json> ports;
    Strings after;              // sorted
    std::string decision_line;  // "" when nothing needs doing
    Strings extra_lines;        // further lines the run must have written
  };
  // The duplicate-port case shows that the wanted list is not deduplicated: two entries give four
  // policies in the log line, yet the table ends with two. The outbound-only case shows that an
  // outbound policy does not satisfy a wanted inbound one.
  const Case cases[] = {
      {"status 1 with nothing of the port applied",
       {{"PBR_" + kP, "outbound"}, {"PBR_" + kQ, "inbound"}},
       {Port(kP, "1", 1)},
       {"PBR_100GE1/0/1 outbound", "PBR_100GE1/0/2 inbound"},
       "",
       {}},
      {"status 2 with both applied",
       {{"V6_PBR_" + kP, "inbound"}, {"PBR_" + kP, "inbound"}},
       {Port(kP, "2", 1)},
       {"PBR_100GE1/0/1 inbound", "V6_PBR_100GE1/0/1 inbound"},
       "",
       {}},
      {"status 2 with only the IPv4 policy",
       {{"PBR_" + kP, "inbound"}},
       {Port(kP, "2", 1)},
       {"PBR_100GE1/0/1 inbound", "V6_PBR_100GE1/0/1 inbound"},
       "INFO setGlobalPolicy task needSetGlobalPolicy:[{PolicyName:V6_PBR_100GE1/0/1 "
       "Direction:inbound}]",
       {}},
      {"status 2 with both applied outbound only",
       {{"PBR_" + kP, "outbound"}, {"V6_PBR_" + kP, "outbound"}},
       {Port(kP, "2", 1)},
       {"PBR_100GE1/0/1 inbound", "PBR_100GE1/0/1 outbound", "V6_PBR_100GE1/0/1 inbound",
        "V6_PBR_100GE1/0/1 outbound"},
       "INFO setGlobalPolicy task needSetGlobalPolicy:[{PolicyName:PBR_100GE1/0/1 "
       "Direction:inbound} "
       "{PolicyName:V6_PBR_100GE1/0/1 Direction:inbound}]",
       {}},
      {"the same port twice with status 2",
       {},
       {Port(kP, "2", 1), Port(kP, "2", 1)},
       {"PBR_100GE1/0/1 inbound", "V6_PBR_100GE1/0/1 inbound"},
       "INFO setGlobalPolicy task needSetGlobalPolicy:[{PolicyName:PBR_100GE1/0/1 "
       "Direction:inbound} "
       "{PolicyName:V6_PBR_100GE1/0/1 Direction:inbound} {PolicyName:PBR_100GE1/0/1 "
       "Direction:inbound} "
       "{PolicyName:V6_PBR_100GE1/0/1 Direction:inbound}]",
       {}},
      {"policies named PBR and PBR_ are logged and left",
       {{"PBR", "inbound"}, {"PBR_", "inbound"}, {"PBR_" + kP, "inbound"}},
       {Port(kP, "1", 1)},
       {"PBR inbound", "PBR_ inbound"},
       "INFO setGlobalPolicy task undoGlobalPolicy:[{PolicyName:PBR_100GE1/0/1 Direction:inbound}]",
       {"INFO 解析策略名称失败 [PBR]: invalid policy name format: PBR, expected like "
        "PBR_100GE2/0/1",
        "INFO 解析策略名称失败 [PBR_]: port name is empty in policy: PBR_"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskEnv env(1);
    // Equals a bandwidth of 1, which every case uses, so the limits need no edit and any edit
    // counted below concerns policies.
    env.SetRateLimits(0, {{kP, 1000000}});
    SetPolicies(env, c.before);
    env.AnswerData(kPathGetUplinkPortBurstStatus, Answer(c.ports));

    EXPECT_TRUE(env.Fire("QosGlobalPolicy", env.Deadline(60s)));
    EXPECT_EQ(Applied(env), c.after);
    const auto log = env.Log("setGlobalPolicy");
    EXPECT_THAT(log, Contains("INFO setGlobalPolicy task no need to SetInterfacesQosLR"));
    for (const auto& l : c.extra_lines) EXPECT_THAT(log, Contains(l));
    // With nothing to change, the run stops after the sessions for limits and for reading
    // policies. The third session, the one that writes, is opened only when there is a decision to
    // carry out.
    if (c.decision_line.empty()) {
      EXPECT_EQ(log.back(),
                "INFO SetGlobalPolicy task no need to set global traffic policy for kg-srv "
                "Swip:127.0.0.1");
      EXPECT_EQ(EditCount(env), 0u);
      EXPECT_EQ(env.Sessions(0), 2u);
    } else {
      EXPECT_THAT(log, Contains(c.decision_line));
      EXPECT_EQ(log.back(), "INFO setGlobalPolicy Task ending for kg-test");
      EXPECT_EQ(env.Sessions(0), 3u);
    }
  }
}

// Statuses are compared as whole strings: "01" is not taken as 1 and "12" does not match by its
// first character. An unknown status neither withdraws nor applies, but the port's limit is set
// all the same.
TEST(GlobalPolicyTest, UnknownStatusesWarnAndStillGetTheirRateLimits) {
  TaskEnv env(1);
  // Would be removed under status "1", so finding it at the end shows that an unknown status
  // leaves the policy in place.
  SetPolicies(env, {{"PBR_" + kP, "inbound"}});
  env.AnswerData(kPathGetUplinkPortBurstStatus,
                 Answer({Port(kP, "3", 1), Port(kQ, "", 2), Port("100GE1/0/3", "01", 3),
                         Port("100GE1/0/4", "12", 4)}));

  EXPECT_TRUE(env.Fire("QosGlobalPolicy", env.Deadline(60s)));
  const auto log = env.Log("setGlobalPolicy");
  // Collected apart from the other lines so that the check proves one warning per port, in the
  // server's order.
  Strings warns;
  for (const auto& l : log)
    if (l.starts_with("WARN ")) warns.push_back(l);
  // The empty status leaves its warning ending in a space.
  EXPECT_THAT(
      warns, ElementsAre("WARN 端口 100GE1/0/1: 未知状态 3", "WARN 端口 100GE1/0/2: 未知状态 ",
                         "WARN 端口 100GE1/0/3: 未知状态 01", "WARN 端口 100GE1/0/4: 未知状态 12"));
  EXPECT_EQ(
      log.back(),
      "INFO SetGlobalPolicy task no need to set global traffic policy for kg-srv Swip:127.0.0.1");
  EXPECT_THAT(Limits(env), ElementsAre("100GE1/0/1 1000000", "100GE1/0/2 2000000",
                                       "100GE1/0/3 3000000", "100GE1/0/4 4000000"));
  EXPECT_THAT(Applied(env), ElementsAre("PBR_100GE1/0/1 inbound"));
}

// Pins the conversion from bandwidth to CIR: multiply by 1000000 and cut off the fraction.
// Rounding instead would change both the value for D and the decision to write it.
TEST(GlobalPolicyTest, WantedCirIsTheTruncatedProductAndOnlyDifferencesAreWritten) {
  TaskEnv env(1);
  // A is already right. D is one above its target: 1.005 has no exact binary form, the product
  // falls just below 1005000, and cutting it gives 1004999. With rounding, D would count as equal
  // and be skipped.
  env.SetRateLimits(0, {{"A", 3000000}, {"D", 1005000}});
  env.AnswerData(kPathGetUplinkPortBurstStatus,
                 Answer({Port("A", "1", 3), Port("B", "1", 7), Port("C", "1", 0.0000015),
                         Port("D", "1", 1.005)}));

  EXPECT_TRUE(env.Fire("QosGlobalPolicy", env.Deadline(60s)));
  EXPECT_THAT(env.Log("setGlobalPolicy"),
              Contains("INFO setGlobalPolicy task setInterfacesQosLR [{IfName:B CirKbps:7000000} "
                       "{IfName:C CirKbps:1} {IfName:D CirKbps:1004999}]"));
  // D is rewritten where it stood, while B and C follow as new rows. C shows the smallest usable
  // result: 0.0000015 × 1000000 = 1.5, cut to 1.
  EXPECT_THAT(Limits(env), ElementsAre("A 3000000", "D 1004999", "B 7000000", "C 1"));

  // The second run compares its targets with the values the first one wrote and finds no
  // difference, so the edit count stays at 1 over both runs. An inexact product such as D's must
  // not cause a rewrite on each firing.
  EXPECT_TRUE(env.Fire("QosGlobalPolicy", env.Deadline(60s)));
  EXPECT_THAT(env.Log("setGlobalPolicy"),
              Contains("INFO setGlobalPolicy task no need to SetInterfacesQosLR"));
  EXPECT_EQ(EditCount(env), 1u);
}

// A bandwidth the server did not send, or one that truncates to a CIR of 0 or
// less, would block the port: it is never written. The other ports' limits
// are written as usual and the step fails with its alert; the policies of
// every port still follow its status, and the run ends with the step's error.
TEST(GlobalPolicyTest, PortsWithoutAUsableBandwidthAreNeverWritten) {
  struct Case {
    const char* name;
    // No value means the field is missing from the answer. The run treats that like 0, which is
    // why the first two causes read the same.
    std::optional<double> bandwidth;
    // The refusal's own text, which the checks below expect again in the returned error, the log
    // line and the alert.
    std::string cause;
  };
  // The last case is positive but still unusable: 0.0000009 × 1000000 = 0.9, which is cut to 0. So
  // the test for usability has to look at the resulting CIR and not at the bandwidth's sign.
  const Case cases[] = {
      {"absent", std::nullopt,
       "bandwidth 0 of port 100GE1/0/2 is not a usable rate limit; not written"},
      {"zero", 0, "bandwidth 0 of port 100GE1/0/2 is not a usable rate limit; not written"},
      {"negative", -2.5,
       "bandwidth -2.5 of port 100GE1/0/2 is not a usable rate limit; not written"},
      {"below one kbit/s", 0.0000009,
       "bandwidth 9e-07 of port 100GE1/0/2 is not a usable rate limit; not written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskEnv env(1);
    // A known earlier limit for the refused port. Finding it unchanged afterwards proves the port
    // was left out of the edit, not set to 0.
    env.SetRateLimits(0, {{kQ, 4000000}});
    env.AnswerData(kPathGetUplinkPortBurstStatus,
                   Answer({Port(kP, "2", 10), Port(kQ, "2", c.bandwidth)}));

    Result<void> err = env.Fire("QosGlobalPolicy", env.Deadline(60s));
    ASSERT_FALSE(err);
    // The returned error puts the step's own prefix before the cause, while the alert and the
    // ERROR line carry the cause without that prefix.
    EXPECT_EQ(err.error().text(), "设置 QoS LR 失败: " + c.cause);
    // The usable port is written, the other keeps the limit it had.
    EXPECT_THAT(Limits(env), ElementsAre(kQ + " 4000000", kP + " 10000000"));
    const Strings log = env.Log("setGlobalPolicy");
    EXPECT_THAT(log, Contains("INFO setGlobalPolicy task setInterfacesQosLR [{IfName:100GE1/0/1 "
                              "CirKbps:10000000}]"));
    EXPECT_THAT(log,
                Contains("ERROR kgName: kg-srv,setInterfacesQosLR 127.0.0.1 failed: " + c.cause));
    // The ending line is still written although the run returns an error, because this failure
    // does not stop the later steps. The step failures tested further down leave that line out.
    EXPECT_EQ(log.back(), "INFO setGlobalPolicy Task ending for kg-test");
    // Alert fields are joined by bars: title, group, step, switch and cause. The single element
    // also shows that the failure raised one alert and no second one at the end of the run.
    EXPECT_THAT(env.Alerts(),
                ElementsAre("Qos分时限速任务|kg-srv|setInterfaceQosLr task set qosLr|127.0.0.1|" +
                            c.cause));
    // Both ports are bursting: each gets its policies, the refused one too.
    EXPECT_THAT(Applied(env),
                ElementsAre("PBR_" + kP + " inbound", "PBR_" + kQ + " inbound",
                            "V6_PBR_" + kP + " inbound", "V6_PBR_" + kQ + " inbound"));
  }

  // Nothing usable to write: no rate-limit edit at all, the step still fails,
  // and the ports' withdrawn status still removes their policies.
  TaskEnv env(1);
  SetPolicies(env, {{"PBR_" + kP, "inbound"}, {"PBR_" + kQ, "inbound"}});
  // Both refusals in one answer, an explicit 0 and a missing field, each with status "1" so that
  // there is still a withdrawal to do.
  env.AnswerData(kPathGetUplinkPortBurstStatus,
                 Answer({Port(kP, "1", 0), Port(kQ, "1", std::nullopt)}));
  Result<void> err = env.Fire("QosGlobalPolicy", env.Deadline(60s));
  ASSERT_FALSE(err);
  // Several refused ports share one error, their causes joined by "; " in the server's order.
  EXPECT_EQ(err.error().text(),
            "设置 QoS LR 失败: bandwidth 0 of port 100GE1/0/1 is not a usable rate limit; not "
            "written; bandwidth 0 of port 100GE1/0/2 is not a usable rate limit; not written");
  EXPECT_EQ(EditCount(env), 1u);  // the withdrawal only
  EXPECT_THAT(Applied(env), IsEmpty());
  // "No need" would claim the limits are already right. Here they could not be set, so the run
  // must not say so.
  EXPECT_THAT(env.Log("setGlobalPolicy"),
              Not(Contains("INFO setGlobalPolicy task no need to SetInterfacesQosLR")));
}

// Both a refusal and an incomplete answer end the run at the server step, which returns its error
// without an alert.
TEST(GlobalPolicyTest, ServerFailuresEndTheRunBeforeAnySwitchIsContacted) {
  struct Case {
    const char* name;
    centralsim::Answer answer;
    std::string error;
    std::string last_line;
  };
  // An empty port list and an empty switch address are both treated as an empty answer. They are
  // found only after the answer was logged, so the last line there is the INFO line with the
  // answer, while the refusal ends with an ERROR line.
  const Case cases[] = {
      {"server refuses", centralsim::Answer::Envelope(3, "denied"),
       "api Request For velmark/get_uplink_port_burst_status error: API请求失败: denied",
       "ERROR Api Request For velmark/get_uplink_port_burst_status error: API请求失败: denied"},
      {"empty ports", centralsim::Answer::Envelope(0, "success", Answer({})),
       "api Request For velmark/get_uplink_port_burst_status is empty, KgGroup:kg-test",
       "INFO SetGlobalPolicy Task Api Request For velmark/get_uplink_port_burst_status "
       "{KgGroup:kg-srv "
       "SwitchName:core-1 SwitchType:1 SwitchIP:127.0.0.1 Ports:[]}"},
      {"no switch_IP", centralsim::Answer::Envelope(0, "success", Answer({Port(kP, "1", 1)}, "")),
       "api Request For velmark/get_uplink_port_burst_status is empty, KgGroup:kg-test",
       "INFO SetGlobalPolicy Task Api Request For velmark/get_uplink_port_burst_status "
       "{KgGroup:kg-srv "
       "SwitchName:core-1 SwitchType:1 SwitchIP: Ports:[{UplinkPort:100GE1/0/1 Status:1 "
       "Bandwidth:1}]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskEnv env(1);
    env.central().SetAnswer(kPathGetUplinkPortBurstStatus, c.answer);
    Result<void> err = env.Fire("QosGlobalPolicy", env.Deadline(60s));
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().text(), c.error);
    // The error carries its whole message itself and wraps no other error.
    EXPECT_EQ(err.error().cause(), nullptr);
    EXPECT_EQ(env.Log("setGlobalPolicy").back(), c.last_line);
    // No operation at all reached the switch, so the answer is checked before a session is used.
    EXPECT_THAT(env.Ops(0), IsEmpty());
    EXPECT_THAT(env.Alerts(), IsEmpty());
  }
}

// A failing step: the run's error, the step's alert and line in their order,
// and nothing done after it. Port P is to be withdrawn, port Q to be applied
// and to get its missing rate limit.
TEST(GlobalPolicyTest, StepFailures) {
  // Error, alert and line are prefixes, since a connection failure ends in text that depends on
  // the system. The edits count and the policies left behind show how far the run got.
  struct Case {
    const char* name;
    std::string swip;
    std::optional<Fault> fault;
    std::string arm_on;  // "": fault added before the run; else once a change line holds this
    std::string error;   // prefix of the run's error
    bool wrapped;
    std::string alert;  // prefix
    std::string line;   // prefix of the step's line; "" when it writes none
    bool line_before_alert;
    std::string last_line;  // prefix of the run's last line
    size_t edits;
    Strings after;  // applied policies afterwards
  };
  // How the switch's injected "busy" error reads once the run reports it. The expected texts below
  // are built from it, each step adding its own words in front.
  const std::string busy = "netconf error: application operation-failed: busy";
  const Fault refuse_get = RpcErrorFault("get-config", "busy", 1);
  const Fault refuse_edit = RpcErrorFault("edit-config", "busy", 1);
  // The seeded state, expected wherever the run fails before or at the withdraw.
  const Strings untouched = {"PBR_100GE1/0/1 inbound"};
  // The arming text picks the step that fails. "qosIfLr" appears with the rate-limit edit, so the
  // next read or edit concerns policies. The first port's policy name appears with the withdraw,
  // so the next edit is the apply. The second port's appears with the apply, so the next read is
  // the re-read. Edits add up in that order: 1 limits, 2 withdraw, 3 apply. A failed apply leaves
  // no policies, since the withdraw is not undone.
  const Case cases[] = {
      {"rate-limit session fails",
       TaskEnv::DeadAddress(),
       {},
       "",
       "拨号/握手失败: ",
       true,
       "Qos分时限速任务|kg-srv|setInterfaceQosLr Init NetConf|127.0.0.250|拨号/握手失败: ",
       "ERROR kgName: kg-srv, initNetconfManager for setInterfaceQosLr failed: 拨号/握手失败: ",
       true,
       "ERROR kgName: kg-srv, initNetconfManager for setInterfaceQosLr failed: ",
       0,
       untouched},
      {"rate-limit read refused", "127.0.0.1", refuse_get, "", busy, false,
       "Qos分时限速任务|kg-srv|setInterfaceQosLr task get qosLr|127.0.0.1|" + busy,
       "INFO kgName: kg-srv,getInterfacesQosLR 127.0.0.1 failed: " + busy, false,
       "INFO kgName: kg-srv,getInterfacesQosLR 127.0.0.1 failed: ", 0, untouched},
      {"rate-limit write refused", "127.0.0.1", refuse_edit, "",
       "设置 QoS LR 失败: EditConfig err: " + busy, true,
       "Qos分时限速任务|kg-srv|setInterfaceQosLr task set qosLr|127.0.0.1|EditConfig err: " + busy,
       "", false, "INFO setGlobalPolicy task setInterfacesQosLR ", 1, untouched},
      {"policy read refused", "127.0.0.1", refuse_get, "qosIfLr",
       "kgName: kg-srv,getSwitchGlobalTrafficPolicy 127.0.0.1 failed: failed to get ACL group: " +
           busy,
       true,
       "Qos分时限速任务|kg-srv|GetGlobalTrafficPolicy "
       "getSwitchGlobalTrafficPolicy|127.0.0.1|failed to get ACL "
       "group: " +
           busy,
       "ERROR kgName: kg-srv,getSwitchGlobalTrafficPolicy 127.0.0.1 failed: failed to get ACL "
       "group: " +
           busy,
       false, "ERROR kgName: kg-srv,getSwitchGlobalTrafficPolicy ", 1, untouched},
      {"withdraw refused: nothing applied", "127.0.0.1", refuse_edit, "qosIfLr",
       "kgName: kg-srv,removeGlobalTrafficPolicy 127.0.0.1 failed: RemoveGlobalTrafficPolicy "
       "err: " +
           busy,
       true,
       "Qos分时限速任务|kg-srv|setGlobalTrafficPolicies task removeGlobalTrafficPolicy|127.0.0.1|"
       "RemoveGlobalTrafficPolicy err: " +
           busy,
       "ERROR kgName: kg-srv,removeGlobalTrafficPolicy 127.0.0.1 failed: RemoveGlobalTrafficPolicy "
       "err: " +
           busy,
       false, "ERROR setGlobalPolicy has error kgName: kg-srv,removeGlobalTrafficPolicy ", 2,
       untouched},
      {"apply refused after the withdraw",
       "127.0.0.1",
       refuse_edit,
       "PBR_100GE1/0/1",
       "kgName: kg-srv,setGlobalTrafficPolicy 127.0.0.1 failed: SetGlobalTrafficPolicy err: " +
           busy,
       true,
       "Qos分时限速任务|kg-srv|setGlobalTrafficPolicies task setGlobalTrafficPolicy|127.0.0.1|"
       "SetGlobalTrafficPolicy err: " +
           busy,
       "ERROR kgName: kg-srv,setGlobalTrafficPolicy 127.0.0.1 failed: SetGlobalTrafficPolicy "
       "err: " +
           busy,
       false,
       "ERROR setGlobalPolicy has error kgName: kg-srv,setGlobalTrafficPolicy ",
       3,
       {}},
      {"re-read refused after the writes",
       "127.0.0.1",
       refuse_get,
       "V6_PBR_100GE1/0/2",
       "kgName: kg-srv,getGlobalTrafficPolicy 127.0.0.1 failed: failed to get ACL group: " + busy,
       true,
       "Qos分时限速任务|kg-srv|setGlobalTrafficPolicies task getGlobalTrafficPolicy after set "
       "policy|127.0.0.1|"
       "failed to get ACL group: " +
           busy,
       "ERROR kgName: kg-srv,getGlobalTrafficPolicy after set policy 127.0.0.1 failed: failed to "
       "get ACL group: " +
           busy,
       false,
       "ERROR setGlobalPolicy has error kgName: kg-srv,getGlobalTrafficPolicy ",
       3,
       {"PBR_100GE1/0/2 inbound", "V6_PBR_100GE1/0/2 inbound"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskEnv env(1);
    // The first port's limit is already right, which leaves the second port's missing one as the
    // only reason for the rate-limit edit that several cases use as their trigger.
    env.SetRateLimits(0, {{kP, 1000000}});
    SetPolicies(env, {{"PBR_" + kP, "inbound"}});
    env.AnswerData(kPathGetUplinkPortBurstStatus,
                   Answer({Port(kP, "1", 1), Port(kQ, "2", 1)}, c.swip));
    // Added before the run, the fault meets the first operation of its kind, which belongs to the
    // rate-limit step.
    if (c.fault && c.arm_on.empty()) env.sw(0).AddFault(*c.fault);
    // Armed after the policies were seeded, so the seeding cannot set it off.
    if (c.fault && !c.arm_on.empty()) ArmAfterChange(env, c.arm_on, *c.fault);
    Result<void> err = env.Fire("QosGlobalPolicy", env.Deadline(60s));
    // Detaches the sink once the run is over, so nothing adds a fault while the results are read.
    env.sw(0).SetChangeSink(nullptr);

    ASSERT_FALSE(err);
    EXPECT_THAT(err.error().text(), StartsWith(c.error));
    EXPECT_EQ(err.error().cause() != nullptr, c.wrapped);
    const auto alerts = env.Alerts();
    // Exactly one alert, so an error passed up through the callers is not alerted a second time on
    // the way.
    ASSERT_THAT(alerts, SizeIs(1));
    EXPECT_THAT(alerts[0], StartsWith(c.alert));
    const auto log = env.Log("setGlobalPolicy");
    EXPECT_THAT(log.back(), StartsWith(c.last_line));
    // An empty prefix would match every line, so the case without a line of its own skips these
    // checks.
    if (!c.line.empty()) {
      EXPECT_TRUE(HasLineStarting(log, c.line));
      // Looks at the log as it stood when the first alert went out. Only the failed session writes
      // its line before alerting; the other steps alert first.
      EXPECT_EQ(HasLineStarting(env.LogAtAlert(0, "setGlobalPolicy"), c.line), c.line_before_alert);
    }
    // A failed step leaves early, so the normal ending line must be missing.
    EXPECT_FALSE(HasLineStarting(log, "INFO setGlobalPolicy Task ending"));
    EXPECT_EQ(EditCount(env), c.edits);
    EXPECT_EQ(Applied(env), c.after);
  }
}

// The rate-limit read still waiting at the deadline is abandoned with its
// session and told nowhere: neither the rate limit nor the policies are
// written.
TEST(GlobalPolicyTest, DeadlinePassingDuringTheFirstReadWritesNothing) {
  // No rate limit is seeded, so a limit would be due as well as the withdrawal. Both staying
  // undone shows that the run stopped at the read.
  TaskEnv env(1);
  SetPolicies(env, {{"PBR_" + kP, "inbound"}});
  env.AnswerData(kPathGetUplinkPortBurstStatus, Answer({Port(kP, "1", 1)}));
  // The answer is held back for 3 s while the run has 1.5 s, so the deadline passes during the
  // first read.
  env.sw(0).AddFault(
      Fault{.kind = FaultKind::kDelay, .operations = {"get-config"}, .delay = 3s, .times = 1});

  EXPECT_FALSE(env.Fire("QosGlobalPolicy", env.Deadline(1500ms)));
  // The last line is still the server's answer: running out of time adds no error line of its own.
  EXPECT_EQ(env.Log("setGlobalPolicy").back(),
            "INFO SetGlobalPolicy Task Api Request For velmark/get_uplink_port_burst_status "
            "{KgGroup:kg-srv SwitchName:core-1 SwitchType:1 SwitchIP:127.0.0.1 "
            "Ports:[{UplinkPort:100GE1/0/1 Status:1 Bandwidth:1}]}");
  EXPECT_THAT(env.Alerts(), IsEmpty());
  EXPECT_THAT(Limits(env), IsEmpty());
  EXPECT_EQ(env.Sessions(0), 1u);
  // There is no close-session after the read, so the session was dropped and not closed in the
  // usual way.
  EXPECT_THAT(env.Ops(0), ElementsAre("get-config"));
  EXPECT_THAT(Applied(env), ElementsAre("PBR_100GE1/0/1 inbound"));
}

// The read-back after the withdraw is still waiting at the deadline: the
// withdraw made in time stays, the read is abandoned and told nowhere, nothing
// follows it.
TEST(GlobalPolicyTest, DeadlinePassingDuringTheReadBackAbandonsIt) {
  TaskEnv env(1);
  // Matches the bandwidth of 1, so the withdraw is the first edit of the run and the limits add no
  // delay of their own.
  env.SetRateLimits(0, {{kP, 1000000}});
  // The outbound policy is not part of the withdraw. It gives the final check something that must
  // remain once the inbound one is gone.
  SetPolicies(env, {{"PBR_" + kP, "inbound"}, {"PBR_" + kP, "outbound"}});
  env.AnswerData(kPathGetUplinkPortBurstStatus, Answer({Port(kP, "1", 1)}));
  // The re-read after the withdraw answers late, past the run's deadline.
  ArmAfterChange(
      env, "PBR_100GE1/0/1",
      Fault{.kind = FaultKind::kDelay, .operations = {"get-config"}, .delay = 4s, .times = 1});

  // Three seconds leave time for the earlier sessions and the withdraw, but not for a read held
  // back by 4 s.
  EXPECT_FALSE(env.Fire("QosGlobalPolicy", env.Deadline(3s)));
  env.sw(0).SetChangeSink(nullptr);
  // The log stops at the withdraw decision: no "end get check" lines, since the re-read gave no
  // result, and no line about a failure.
  EXPECT_EQ(env.Log("setGlobalPolicy").back(),
            "INFO setGlobalPolicy task undoGlobalPolicy:[{PolicyName:PBR_100GE1/0/1 "
            "Direction:inbound}]");
  EXPECT_THAT(env.Alerts(), IsEmpty());
  // The read is the last operation the switch saw, with no close-session after it.
  EXPECT_EQ(env.Ops(0).back(), "get-config");
  // The inbound policy stays removed: passing the deadline does not roll back an edit that was
  // already accepted.
  EXPECT_THAT(Applied(env), ElementsAre("PBR_100GE1/0/1 outbound"));
}

}  // namespace
}  // namespace qos
