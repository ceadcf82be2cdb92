// The read-only check against the simulators: per task, a fabric that differs
// lists its changes and gives 2, one in sync gives 0, a failure gives 1 with
// the alert it would send; and in every case no switch receives an
// edit-config, the central server no report, the robot no alert, and no log
// file a line (the lines go to standard error).
#include "tasks/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "api/records.h"
#include "log/logger.h"
#include "support/task_env.h"
#include "switch-sim/tables.h"

namespace qos {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using testing::TaskEnv;
using json = nlohmann::json;
using Strings = std::vector<std::string>;

// Filled once, before a test body runs, so ExpectNoEffects can look into every log that TaskEnv
// names without asking again for each row.
const std::vector<std::string> kLogNames = TaskEnv::LogNames();

// What one call of CheckTasks left behind. The report and the log lines are kept apart because
// rows compare the report as a whole, while the log lines carry a varying prefix and are mostly
// searched for a part.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs CheckTasks with logging turned to standard error and both outputs caught. The configuration
// is read from env at the call, so a test changes env.cfg() before calling. An empty task list is
// passed on as it is and leaves the choice of tasks to the configuration.
Outcome Check(TaskEnv& env, const Strings& tasks, bool as_json = false) {
  // Logging is switched over before the run and back after it, so that the run's own lines land in
  // err. ExpectNoEffects relies on this when it demands empty log files.
  SetLogToStandardError(true);
  ::testing::internal::CaptureStderr();
  // The report goes to a stream of its own instead of the process's standard output, so the test
  // can compare it byte for byte and parse it as JSON.
  std::ostringstream out;
  const int status = CheckTasks(env.cfg(), tasks, as_json, out, env.app());
  // This call both ends the capture and returns its text. googletest allows one capture of
  // standard error at a time, so each start needs this matching end before the next Check.
  std::string err = ::testing::internal::GetCapturedStderr();
  SetLogToStandardError(false);
  return {status, out.str(), std::move(err)};
}

// Call it after Check has returned, with the number of simulators env was built with: the loop
// asks for each index from 0 to switches - 1. It reads what the simulators recorded, so it covers
// everything sent since env was created.
void ExpectNoEffects(TaskEnv& env, int switches) {
  // Reads are allowed, so sessions and get-config requests pass; an edit-config request is what
  // fails the row. The index is printed to tell which switch got it.
  for (int i = 0; i < switches; ++i) EXPECT_THAT(env.sw(i).Rpcs("edit-config"), IsEmpty()) << i;
  EXPECT_THAT(env.central().RequestsTo(kPathReportSwitchInterfaceInfo), IsEmpty());
  EXPECT_THAT(env.Alerts(), IsEmpty());
  // This holds for failing runs too: their lines went to standard error, so even an error must
  // leave the files empty.
  for (const std::string& name : kLogNames) EXPECT_THAT(env.Log(name), IsEmpty()) << name;
}

// One row of a task's table. The setup is a std::function so that rows can capture addresses
// computed in the test. The output is a matcher, which lets a row give either the exact text or,
// where part of it comes from the system, a combination of start, middle and end.
struct Case {
  const char* name;
  std::function<void(TaskEnv&)> setup;
  int status;
  Matcher<std::string> out;  // the whole standard output
  // Empty means "not compared", so a row cannot use it to demand that switch 0 was sent nothing.
  Strings ops = {};          // when given: what switch 0 was sent
};

// One table per task: each row on fresh simulators, checked for its output,
// its status and the absence of every effect.
void RunTable(const std::string& task, int switches, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment per row keeps recorded requests, alerts and logs from one row out of the
    // next; ExpectNoEffects would otherwise blame a row for what an earlier one did.
    TaskEnv env(switches);
    // The answers and tables must be in place before Check, which runs the task to its end before
    // it returns.
    c.setup(env);
    const Outcome got = Check(env, {task});
    EXPECT_EQ(got.status, c.status);
    EXPECT_THAT(got.out, c.out);
    // The exact sequence is compared where a row gives one, which shows how often the switch was
    // read and not just that it was left unchanged.
    if (!c.ops.empty()) {
      EXPECT_EQ(env.Ops(0), c.ops);
    }
    // Runs for each row whatever its expected status: pending changes and failures must leave as
    // little behind as a fabric in sync.
    ExpectNoEffects(env, switches);
  }
}

// QosQueue ------------------------------------------------------------------

json QueueSwitch(const std::string& swip,
                 const std::vector<std::pair<std::string, std::string>>& want) {
  // Starts as an explicit array because a default json value is null: with nothing wanted, the
  // loop adds nothing and the server's answer must still hold an empty list.
  json list = json::array();
  // The inner braces hold two pairs that each begin with a string, which nlohmann turns into an
  // object, so each interface becomes one object with a name and a ds.
  for (const auto& [name, ds] : want) list.push_back({{"name", name}, {"ds", ds}});
  return {{"swip", swip}, {"switch_name", "sw"}, {"switch_type", "access"}, {"interfaces", list}};
}
void AnswerQueue(TaskEnv& env, const std::vector<json>& switches) {
  // The vector becomes a JSON array in the same order, so a row decides the order in which the
  // task meets the switches.
  env.AnswerData(kPathGetInterfaceDs, {{"kg_group", "kg-test"}, {"switches", switches}});
}

TEST(CheckTest, QosQueue) {
  // The setups below capture these by reference. That works because RunTable calls them before
  // this test returns.
  const std::string a = TaskEnv::Address(0), b = TaskEnv::Address(1), dead = TaskEnv::DeadAddress();
  RunTable(
      "QosQueue", 2,
      {
          {"one switch differs, the other in sync",
           [&](TaskEnv& env) {
             // Switch 0 should have ds1 and ds2 but holds ds1 and "old", which gives one change.
             // Switch 1 already matches. One differing interface is enough to make the whole run
             // end with 2.
             AnswerQueue(env, {QueueSwitch(a, {{"10GE1/0/1", "ds1"}, {"10GE1/0/2", "ds2"}}),
                               QueueSwitch(b, {{"10GE1/0/1", "ds1"}})});
             // The third interface is on the switch but not in the server's answer. The expected
             // text does not mention it: what the server does not list is not a change.
             env.SetDsTrusts(0, {{"10GE1/0/1", "ds1"}, {"10GE1/0/2", "old"}, {"10GE1/0/9", "x"}});
             env.SetDsTrusts(1, {{"10GE1/0/1", "ds1"}});
           },
           2,
           "QosQueue\n"
           "  127.0.0.1: 1 change\n"
           "    10GE1/0/2  old → ds2\n"
           "  127.0.0.2: in sync\n"
           "changes pending\n"},
          {"interface missing on the switch; a switch with nothing listed is not contacted",
           [&](TaskEnv& env) {
             // No trust table is set on switch 0, so the current value is shown as "-" and the
             // missing interface counts as a change. Switch 1 is listed with no interfaces and
             // still gets its own "in sync" line.
             AnswerQueue(env, {QueueSwitch(a, {{"10GE1/0/1", "ds1"}}), QueueSwitch(b, {})});
           },
           2,
           "QosQueue\n"
           "  127.0.0.1: 1 change\n"
           "    10GE1/0/1  - → ds1\n"
           "  127.0.0.2: in sync\n"
           "changes pending\n"},
          {"all in sync",
           [&](TaskEnv& env) {
             AnswerQueue(env, {QueueSwitch(a, {{"10GE1/0/1", "ds1"}}),
                               QueueSwitch(b, {{"10GE1/0/1", "ds1"}})});
             // With both sides at ds1 the row also compares what switch 0 was sent: a single read
             // and the end of the session.
             env.SetDsTrusts(0, {{"10GE1/0/1", "ds1"}});
             env.SetDsTrusts(1, {{"10GE1/0/1", "ds1"}});
           },
           0,
           "QosQueue\n"
           "  127.0.0.1: in sync\n"
           "  127.0.0.2: in sync\n"
           "no changes pending\n",
           {"get-config", "close-session"}},
          {"an unreachable switch: the alert is shown, not sent",
           [&](TaskEnv& env) {
             // The unreachable switch comes first in the answer, yet the other is still checked
             // and its line is printed first: the report gives the switches, then the alerts, then
             // the errors. One failure makes the status 1 although the other switch is in sync.
             // The matcher leaves open the end of the failure text, which is not fixed here.
             AnswerQueue(env, {QueueSwitch(dead, {{"10GE1/0/1", "ds1"}}),
                               QueueSwitch(a, {{"10GE1/0/1", "ds1"}})});
             env.SetDsTrusts(0, {{"10GE1/0/1", "ds1"}});
           },
           1,
           ::testing::AllOf(::testing::StartsWith(
                                "QosQueue\n  127.0.0.1: in sync\n  would alert: Qos队列任务 | "
                                "SetQosDsQueue Task Init NetConf | 127.0.0.250 | 拨号/握手失败: "),
                            HasSubstr("\n  error: 127.0.0.250: 拨号/握手失败: "),
                            ::testing::EndsWith("\nerror\n"))},
          {"the server refuses",
           [&](TaskEnv& env) {
             // A refusal leaves the task with no switches to look at, so the report has just the
             // error line, with the server's message carried into it.
             env.central().SetAnswer(kPathGetInterfaceDs, centralsim::Answer::Envelope(3, "no kg"));
           },
           1, "QosQueue\n  error: API请求失败: no kg\nerror\n"},
          // What the server sends cannot move the terminal's cursor or forge a line.
          {"control bytes in names from the server are escaped",
           [&](TaskEnv& env) {
             // The hex escapes end where intended because the next character, "G" or a bracket, is
             // not a hex digit. The expected text shows each control byte spelled out, so the
             // carriage return and line feed inside the ds value cannot start a new report line.
             // The second switch's address is itself hostile and has no interfaces listed.
             AnswerQueue(
                 env, {QueueSwitch(a, {{"\x1b]0;owned\x07GE1/0/1", "ds1\r\n127.0.0.9: in sync"}}),
                       QueueSwitch("\x1b[2J127.0.0.9: in sync\n  127.0.0.8", {})});
           },
           2,
           "QosQueue\n"
           "  127.0.0.1: 1 change\n"
           "    \\x1b]0;owned\\x07GE1/0/1  - → ds1\\r\\n127.0.0.9: in sync\n"
           "  \\x1b[2J127.0.0.9: in sync\\n  127.0.0.8: in sync\n"
           "changes pending\n"},
          {"control bytes in the server's error text are escaped",
           [&](TaskEnv& env) {
             // The message holds a line feed and an escape byte. Both must come out spelled, which
             // keeps the forged "in sync" text inside the one error line.
             env.central().SetAnswer(
                 kPathGetInterfaceDs,
                 centralsim::Answer::Envelope(3, "no kg\n127.0.0.9: in sync\x1b[0m"));
           },
           1, "QosQueue\n  error: API请求失败: no kg\\n127.0.0.9: in sync\\x1b[0m\nerror\n"},
      });
}

// QosLimit ------------------------------------------------------------------

const Strings kUp = {"100GE1/0/1", "100GE1/0/2", "100GE1/0/3"};

// The bandwidth is shared equally by the three ports of kUp: 10 becomes 10 x 1000000 / 3, so each
// port's wanted CIR is 3333333. The rows below depend on that number, and a change to kUp changes
// it.
void AnswerCore(TaskEnv& env, double gb) {
  // The answer is a list of switches. json::array with its own pair of braces keeps the single
  // object wrapped in a list.
  env.AnswerData(kPathGetHighGb, json::array({{{"kg_group", "kg-test"},
                                               {"switch_name", "core-1"},
                                               {"switch_type", 1},
                                               {"switch_IP", TaskEnv::Address(0)},
                                               {"high_gb", gb},
                                               {"uplink_ports", kUp}}}));
}

TEST(CheckTest, QosLimit) {
  RunTable("QosLimit", 1,
           {
               {"a raise",
                [](TaskEnv& env) {
                  AnswerCore(env, 10);
                  // Three ports go from 1000 up to 3333333. The fourth is not among the uplinks in
                  // the answer, so its 42 is neither compared nor shown.
                  env.SetRateLimits(
                      0, {{kUp[0], 1000}, {kUp[1], 1000}, {kUp[2], 1000}, {"10GE1/0/9", 42}});
                },
                2,
                "QosLimit\n"
                "  127.0.0.1: 3 changes\n"
                "    100GE1/0/1  CIR 1000 → CIR 3333333\n"
                "    100GE1/0/2  CIR 1000 → CIR 3333333\n"
                "    100GE1/0/3  CIR 1000 → CIR 3333333\n"
                "changes pending\n"},
               {"a lowering is shown with its delay, neither waited for nor read again",
                [](TaskEnv& env) {
                  // The delay in the report comes from the task's own entry here: 600 turns up as
                  // "600 s". The designated initializers must follow the order in which the fields
                  // are declared.
                  env.cfg().cron_task = {{.enable = true,
                                          .task_name = "QosLimit",
                                          .cron_expression = "@hourly",
                                          .task_delay = 600}};
                  AnswerCore(env, 10);
                  // The first port is above the wanted 3333333, the second equals it and the third
                  // has no limit at all, shown as "-". That makes two changes, and the one
                  // lowering is enough to put the delay on the switch's line. The single
                  // get-config in the expected operations shows that the second read did not
                  // happen.
                  env.SetRateLimits(0, {{kUp[0], 5000000}, {kUp[1], 3333333}});
                },
                2,
                "QosLimit\n"
                "  127.0.0.1: 2 changes, would lower after 600 s, after a second read\n"
                "    100GE1/0/1  CIR 5000000 → CIR 3333333\n"
                "    100GE1/0/3  -           → CIR 3333333\n"
                "changes pending\n",
                {"get-config", "close-session"}},
               {"in sync",
                [](TaskEnv& env) {
                  AnswerCore(env, 10);
                  // In sync means equal to the whole number 3333333 on each of the three ports.
                  env.SetRateLimits(0, {{kUp[0], 3333333}, {kUp[1], 3333333}, {kUp[2], 3333333}});
                },
                0, "QosLimit\n  127.0.0.1: in sync\nno changes pending\n"},
               {"the server refuses",
                [](TaskEnv& env) {
                  env.central().SetAnswer(kPathGetHighGb, centralsim::Answer::Envelope(3, "no kg"));
                },
                1, "QosLimit\n  error: API请求失败: no kg\nerror\n"},
           });
}

// QosAclIpGroup -------------------------------------------------------------

void AnswerBurst(TaskEnv& env, const Strings& ip, const Strings& ipv6) {
  // This answer is a single object for one switch, unlike the list that AnswerCore gives. The two
  // address families are separate lists and either may be empty.
  env.AnswerData(kPathGetBusinessBurstIp, {{"kg_group", "kg-srv"},
                                           {"switch_name", "core-1"},
                                           {"switch_type", 1},
                                           {"switch_IP", TaskEnv::Address(0)},
                                           {"ip", ip},
                                           {"ipv6", ipv6}});
}

// Puts permit rules for single hosts into ACL 3000. Each family is numbered from 1 on its own, so
// both can hold a rule_1. The function returns void because ASSERT_TRUE needs that; a failed
// assertion leaves this helper but not the test that called it.
void SeedAcl(TaskEnv& env, const Strings& v4, const Strings& v6) {
  std::vector<AclRuleAdv4> r4;
  for (size_t i = 0; i < v4.size(); ++i)
    r4.push_back({"rule_" + std::to_string(i + 1), static_cast<int64_t>(i + 1), "permit", false, 0,
                  v4[i], "0.0.0.0", "0.0.0.0", "255.255.255.255", "_public_", false, false});
  std::vector<AclRuleAdv6> r6;
  for (size_t i = 0; i < v6.size(); ++i)
    r6.push_back({"rule_" + std::to_string(i + 1), static_cast<int64_t>(i + 1), "permit", false, 0,
                  v6[i], "128", "_public_"});
  auto& ds = env.sw(0).datastore();
  // A family with no rules is not written at all, so its table stays as the simulator had it.
  if (!r4.empty()) {
    ASSERT_TRUE(switchsim::WriteTable(ds, switchsim::AclRules4Path("3000"), r4).has_value());
  }
  if (!r6.empty()) {
    ASSERT_TRUE(switchsim::WriteTable(ds, switchsim::AclRules6Path("3000"), r6).has_value());
  }
}

TEST(CheckTest, QosAclIpGroup) {
  RunTable(
      "QosAclIpGroup", 1,
      {
          {"a family differs: the whole ACL is rewritten",
           [](TaskEnv& env) {
             // The switch holds the addresses ending in 1 and 3, the server wants 1 and 2: one to
             // add, one to remove, hence 2 changes. The IPv6 rule is equal and not listed as a
             // change, but it counts in the rewrite: 2 + 1 rules removed and 2 + 1 written.
             SeedAcl(env, {"10.0.0.1", "10.0.0.3"}, {"2001:db8::1"});
             AnswerBurst(env, {"10.0.0.1", "10.0.0.2"}, {"2001:db8::1"});
           },
           2,
           "QosAclIpGroup\n"
           "  127.0.0.1: 2 changes, ACL 3000 rewritten: 3 rules removed, 3 written\n"
           "    ACL 3000 IPv4 10.0.0.2  -      → permit\n"
           "    ACL 3000 IPv4 10.0.0.3  permit → -\n"
           "changes pending\n"},
          {"in sync, in another order",
           [](TaskEnv& env) {
             // The same two addresses stand under swapped rule numbers. The comparison goes by
             // address, so a different order does not cause a rewrite.
             SeedAcl(env, {"10.0.0.2", "10.0.0.1"}, {"2001:db8::1"});
             AnswerBurst(env, {"10.0.0.1", "10.0.0.2"}, {"2001:db8::1"});
           },
           0, "QosAclIpGroup\n  127.0.0.1: in sync\nno changes pending\n"},
          {"an invalid address: the alert is shown, not sent",
           [](TaskEnv& env) { AnswerBurst(env, {"10.0.0.256"}, {}); }, 1,
           "QosAclIpGroup\n"
           "  would alert: Qos突发IP任务 | JudgeIpv4AndIpv6Rules | 127.0.0.1 | 无效的IPv4地址: "
           "10.0.0.256\n"
           "  error: 127.0.0.1: 无效的IPv4地址: 10.0.0.256\n"
           "error\n"},
      });
}

// QosGlobalPolicy -----------------------------------------------------------

const std::string kP = "100GE1/0/1";

// The status picks the policies and the bandwidth the rate limit. In the rows below "2" wants both
// policies of the port applied and "1" wants them gone, while a bandwidth of 10 becomes a CIR of
// 10000000.
void AnswerPorts(TaskEnv& env, const std::string& status, double bandwidth) {
  env.AnswerData(
      kPathGetUplinkPortBurstStatus,
      {{"kg_group", "kg-srv"},
       {"switch_name", "core-1"},
       {"switch_type", 1},
       {"switch_IP", TaskEnv::Address(0)},
       {"ports",
        json::array({{{"uplink_port", kP}, {"status", status}, {"bandwidth", bandwidth}}})}});
}

void SetPolicies(TaskEnv& env, const std::vector<QosGlobalPolicyApply>& rows) {
  // The rows are stored directly in the simulator, without an edit-config request, so the seeding
  // does not show up in ExpectNoEffects.
  ASSERT_TRUE(switchsim::WriteTable(env.sw(0).datastore(), switchsim::kGlobalPoliciesPath, rows)
                  .has_value());
}

TEST(CheckTest, QosGlobalPolicy) {
  RunTable(
      "QosGlobalPolicy", 1,
      {
          {"rate limit and both policies to apply",
           [](TaskEnv& env) {
             // The limit has to go from 1000 to 10000000, and neither policy is on the switch.
             // These are three separate changes, listed together under the one switch.
             AnswerPorts(env, "2", 10);
             env.SetRateLimits(0, {{kP, 1000}});
           },
           2,
           "QosGlobalPolicy\n"
           "  127.0.0.1: 3 changes\n"
           "    100GE1/0/1         CIR 1000 → CIR 10000000\n"
           "    PBR_100GE1/0/1     -        → inbound\n"
           "    V6_PBR_100GE1/0/1  -        → inbound\n"
           "changes pending\n"},
          {"both policies to withdraw",
           [](TaskEnv& env) {
             AnswerPorts(env, "1", 10);
             // The limit already equals 10 x 1000000, which leaves the two policies as the only
             // difference.
             env.SetRateLimits(0, {{kP, 10000000}});
             SetPolicies(env, {{"PBR_" + kP, "inbound"}, {"V6_PBR_" + kP, "inbound"}});
           },
           2,
           "QosGlobalPolicy\n"
           "  127.0.0.1: 2 changes\n"
           "    PBR_100GE1/0/1     inbound → -\n"
           "    V6_PBR_100GE1/0/1  inbound → -\n"
           "changes pending\n"},
          {"in sync",
           [](TaskEnv& env) {
             AnswerPorts(env, "2", 10);
             env.SetRateLimits(0, {{kP, 10000000}});
             // A port has two policies, one with the PBR_ prefix and one with V6_PBR_, both
             // inbound. Both must be present for a port with status "2" to be in sync.
             SetPolicies(env, {{"PBR_" + kP, "inbound"}, {"V6_PBR_" + kP, "inbound"}});
           },
           0, "QosGlobalPolicy\n  127.0.0.1: in sync\nno changes pending\n"},
          {"a bandwidth of 0 is refused: the alert is shown, not sent; the policies still follow "
           "the port's status",
           [](TaskEnv& env) {
             // A limit of 0 is not offered as a change, so the 1000 on the switch does not appear
             // in the report. The two policies are still listed, but the error outranks them and
             // the status is 1 instead of 2.
             AnswerPorts(env, "2", 0);
             env.SetRateLimits(0, {{kP, 1000}});
           },
           1,
           "QosGlobalPolicy\n"
           "  127.0.0.1: 2 changes\n"
           "    PBR_100GE1/0/1     - → inbound\n"
           "    V6_PBR_100GE1/0/1  - → inbound\n"
           "  would alert: Qos分时限速任务 | setInterfaceQosLr task set qosLr | 127.0.0.1 | "
           "bandwidth 0 of port 100GE1/0/1 is not a usable rate limit; not written\n"
           "  error: 127.0.0.1: bandwidth 0 of port 100GE1/0/1 is not a usable rate limit; not "
           "written\n"
           "error\n"},
      });
}

// QosCollector --------------------------------------------------------------

void OneSwitchWithHosts(TaskEnv& env, int hosts) {
  // Use it with 1 to 9 hosts: the number is appended as one digit to "000", which gives the last
  // group of the MAC address its four characters. Host 3 becomes 00e0-fc00-0003 on GE1/0/3.
  std::vector<switchsim::ArpEntry> arp;
  for (int i = 1; i <= hosts; ++i)
    arp.push_back({.ip_addr = "8.8.8." + std::to_string(i),
                   .mac_addr = "00e0-fc00-000" + std::to_string(i),
                   .style_type = "dynamic",
                   .if_name = "Vlanif100",
                   .slot_id = "1",
                   .work_if_name = "GE1/0/" + std::to_string(i)});
  auto& ds = env.sw(0).datastore();
  switchsim::SetProductVer(ds, "V200R019C10SPC800");
  ASSERT_TRUE(switchsim::WriteTable(ds, switchsim::kArpPath, arp).has_value());
  // The collector takes its switches from the same path as QosLimit. The list of uplink ports is
  // empty here, and the report still holds each ARP entry.
  env.AnswerData(kPathGetHighGb, json::array({{{"kg_group", "kg-test"},
                                               {"switch_name", "core-1"},
                                               {"switch_type", 1},
                                               {"switch_IP", TaskEnv::Address(0)},
                                               {"high_gb", 100},
                                               {"uplink_ports", json::array()}}}));
}

// The report is shown (a few of its entries and their count), never posted,
// and is not a change of the fabric.
TEST(CheckTest, QosCollector) {
  // A report that would be posted leaves the status at 0. With 7 hosts the text shows five entries
  // and then 7 - 5 = 2 as the rest. An empty list of switches is an error with status 1, not a
  // report with no entries.
  RunTable("QosCollector", 1,
           {
               {"a short report in full", [](TaskEnv& env) { OneSwitchWithHosts(env, 2); }, 0,
                "QosCollector\n"
                "  would post /velmark/report/switch_interface_info: 2 entries from 1 switch\n"
                "    127.0.0.1  8.8.8.1  00e0-fc00-0001  GE1/0/1\n"
                "    127.0.0.1  8.8.8.2  00e0-fc00-0002  GE1/0/2\n"
                "no changes pending\n"},
               {"a longer one: five entries and the count of the rest",
                [](TaskEnv& env) { OneSwitchWithHosts(env, 7); }, 0,
                "QosCollector\n"
                "  would post /velmark/report/switch_interface_info: 7 entries from 1 switch\n"
                "    127.0.0.1  8.8.8.1  00e0-fc00-0001  GE1/0/1\n"
                "    127.0.0.1  8.8.8.2  00e0-fc00-0002  GE1/0/2\n"
                "    127.0.0.1  8.8.8.3  00e0-fc00-0003  GE1/0/3\n"
                "    127.0.0.1  8.8.8.4  00e0-fc00-0004  GE1/0/4\n"
                "    127.0.0.1  8.8.8.5  00e0-fc00-0005  GE1/0/5\n"
                "    … 2 more\n"
                "no changes pending\n"},
               {"the server has no switches",
                [](TaskEnv& env) { env.AnswerData(kPathGetHighGb, json::array()); }, 1,
                "QosCollector\n  error: api request for velmark/get_high_gb no data\nerror\n"},
           });
}

// Without task names the enabled cronTask entries run, in order; the JSON form
// carries the same findings; the log lines went to standard error.
TEST(CheckTest, EnabledEntriesByDefaultAsJson) {
  TaskEnv env(1);
  // The disabled entry comes first, so a run that simply took the first entry, or ignored the
  // flag, would be noticed below.
  env.cfg().cron_task = {{.enable = false, .task_name = "QosLimit", .cron_expression = "@hourly"},
                         {.enable = true, .task_name = "QosQueue", .cron_expression = "@hourly"}};
  AnswerQueue(env, {QueueSwitch(TaskEnv::Address(0), {{"10GE1/0/1", "ds1"}})});
  env.SetDsTrusts(0, {{"10GE1/0/1", "old"}});

  const Outcome got = Check(env, {}, /*asJson=*/true);
  EXPECT_EQ(got.status, 2);
  // Parsing succeeds only if the output is one JSON document, so a log line that strayed into it
  // would fail here.
  json doc = json::parse(got.out);
  // Each task's firing has the id the change journal would name it by.
  ASSERT_TRUE(doc["tasks"][0]["firing"].is_string());
  // The id differs from run to run, so its form is checked: a UTC-style time stamp, a dash and
  // eight hex digits.
  EXPECT_TRUE(std::regex_match(doc["tasks"][0]["firing"].get<std::string>(),
                               std::regex("[0-9]{8}T[0-9]{6}Z-[0-9a-f]{8}")))
      << doc["tasks"][0]["firing"];
  // With the varying id removed, the rest of the document can be compared as a whole. A missing or
  // an additional key fails that comparison; the order of keys does not matter.
  doc["tasks"][0].erase("firing");
  EXPECT_EQ(doc, json::parse(R"({"status":"changes pending","exitCode":2,"tasks":[
      {"task":"QosQueue","status":"changes pending",
       "switches":[{"switch":"127.0.0.1","inSync":false,
                    "changes":[{"item":"10GE1/0/1","current":"old","wanted":"ds1"}]}],
       "posts":[],"alerts":[],"errors":[]}]})"));
  EXPECT_THAT(got.err, HasSubstr("] [INFO] [queueTask] SetQosDsQueue Task starting for kg-test\n"));
  // QosLimit asks this path for its data, so the absence of a request shows that the disabled task
  // did not start.
  EXPECT_THAT(env.central().RequestsTo(kPathGetHighGb), IsEmpty());  // QosLimit not run
  ExpectNoEffects(env, 1);
}

// Three refusals in a row on one environment. The recorded requests add up over the calls, so each
// check for an empty list also covers the calls before it.
TEST(CheckTest, RefusesUnknownTasksMissingCredentialsAndSettingsPastTheirRange) {
  TaskEnv env(1);
  // The first name is valid and the second differs from a known one only in the case of its first
  // letter. The whole call is refused, and the valid task before it is not run either.
  Outcome got = Check(env, {"QosQueue", "qosLimit"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_THAT(got.err, HasSubstr("check: unknown task type: qosLimit\n"));
  EXPECT_THAT(env.central().requests(), IsEmpty());

  // An empty password is enough to count as having no credentials, even with a known task.
  env.cfg().netconf_user_config.password.clear();
  got = Check(env, {"QosQueue"});
  EXPECT_EQ(got.status, 1);
  EXPECT_THAT(got.err, HasSubstr("check: config yaml has no NetConfUserConfig\n"));
  EXPECT_THAT(env.central().requests(), IsEmpty());

  // Past its range a setting would overflow the deadline it becomes.
  env.cfg().netconf_user_config.password = "secret";
  // The largest 64-bit value stands far above the limit of 604800 seconds, which is 7 x 86400 or
  // seven days. The password has been put back first, so the timeout is the one thing left to
  // refuse.
  env.cfg().cron_task = {{.enable = true,
                          .task_name = "QosQueue",
                          .cron_expression = "@hourly",
                          .task_timeout = INT64_MAX}};
  got = Check(env, {"QosQueue"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  // Compared in full, unlike the two messages above: the refusal is the only thing on standard
  // error and names the entry by its index and key.
  EXPECT_EQ(got.err,
            "check: cronTask[0].taskTimeout: 9223372036854775807 is out of range (at most 604800 "
            "seconds)\n");
  EXPECT_THAT(env.central().requests(), IsEmpty());
}

}  // namespace
}  // namespace qos
