// The safety guards in the task bodies, against a simulated central server
// and switches over real HTTP and SSH on loopback: per task, a step within
// its change budget, past it, on a table below minItems, a rate drop within
// and past its limit, and the same past the limit with --force; then the
// canary of QosQueue (refused, read back wrong, read back right) and the
// failure threshold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/metrics_hooks.h"
#include "base/strf.h"
#include "netconf/namespaces.h"
#include "support/null_sink.h"
#include "support/task_env.h"
#include "switch-sim/faults.h"
#include "switch-sim/tables.h"

namespace qos {
namespace {

using namespace std::chrono_literals;
using switchsim::Fault;
using switchsim::FaultKind;
using switchsim::RpcErrorFault;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::TaskEnv;
using json = nlohmann::json;
using Strings = std::vector<std::string>;

// Counts refused plans by task; the other hooks do nothing.
class RefusalSink final : public testing::NullSink {
 public:
  // The map's key type is std::string, so the view is copied into one for the lookup. Both methods
  // take mu_, which lets a plan be refused on another thread while the test reads a count.
  void PlanRefused(std::string_view task) override {
    std::lock_guard lk(mu_);
    ++refused_[std::string(task)];
  }
  // Indexing inserts a zero for a task with no refusal yet, so the first read gives 0. Counts grow
  // over the whole process and are not reset, so a caller must compare the value before a firing
  // with the value after it.
  int Refused(const std::string& task) {
    std::lock_guard lk(mu_);
    return refused_[task];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> refused_;
};

// The sink is created and installed on the first call. It is held by pointer and not deleted, so
// no static destructor can take it away from hooks that still run at exit. A test must call this
// before the firing whose refusals it wants counted.
RefusalSink& Sink() {
  static RefusalSink* sink = [] {
    auto* s = new RefusalSink;
    metrics::Install(s);
    return s;
  }();
  return *sink;
}

// Keeps the order of the log, so a caller can index the result by when the errors were written.
// The match is on the start of the line, so the word ERROR inside an INFO message does not count.
Strings Errors(const Strings& lines) {
  Strings out;
  for (const auto& l : lines)
    if (l.starts_with("ERROR ")) out.push_back(l);
  return out;
}

// Appends the number to the stem: Name("10GE1/0/", 3) gives 10GE1/0/3.
std::string Name(const char* stem, int i) { return Strf("%s%d", stem, i); }

// QosQueue: one switch holding `held` DS trusts 10GE1/0/1… at "old"; the
// server wants the first `changed` at "new", the rest as held, and `added`
// more interfaces.
void Queue(TaskEnv& env, int held, int changed, int added = 0) {
  // With held 10 and changed 3, the switch has 10GE1/0/1 to 10GE1/0/10 at "old", and the answer
  // asks for 1 to 3 at "new" and 4 to 10 at "old". The plan then changes 3 of 10 entries.
  std::vector<InterfaceDs> rows;
  json wanted = json::array();
  for (int i = 1; i <= held; ++i) {
    rows.push_back({Name("10GE1/0/", i), "old"});
    wanted.push_back({{"name", Name("10GE1/0/", i)}, {"ds", i <= changed ? "new" : "old"}});
  }
  // Numbering goes on from held + 1, so an added interface cannot collide with a held one. With
  // held 10 and added 8 these are 10GE1/0/11 to 10GE1/0/18, which the switch does not have in its
  // table.
  for (int i = held + 1; i <= held + added; ++i)
    wanted.push_back({{"name", Name("10GE1/0/", i)}, {"ds", "new"}});
  env.SetDsTrusts(0, rows);
  env.AnswerData(kPathGetInterfaceDs,
                 {{"kg_group", "kg-test"},
                  {"switches", {{{"swip", TaskEnv::Address(0)}, {"interfaces", wanted}}}}});
}

// QosLimit: the core holds its three uplinks at `cir` and `others` more
// rate limits; the server grants `gb` over the three.
void Limit(TaskEnv& env, int64_t cir, int others, double gb) {
  // The table gets 3 + others rows, and that sum is what the change budget divides by: others 9
  // gives 12, others 0 leaves 3, too few for the budget to be judged.
  std::vector<QosIfLr> rows;
  const Strings up = {"100GE1/0/1", "100GE1/0/2", "100GE1/0/3"};
  for (const auto& p : up) rows.push_back({p, cir});
  // These ports are missing from the answer's uplink_ports, so they enlarge the table without
  // being changed.
  for (int i = 1; i <= others; ++i) rows.push_back({Name("GE1/0/", i), 100});
  env.SetRateLimits(0, rows);
  // The grant is split evenly over the three uplinks, and 1 Gbit/s is a CIR of 1000000. So gb 6
  // asks for 2000000 on each, gb 9 for 3000000 and gb 3 for 1000000.
  env.AnswerData(kPathGetHighGb, json::array({{{"kg_group", "kg-test"},
                                               {"switch_name", "core-1"},
                                               {"switch_type", 1},
                                               {"switch_IP", TaskEnv::Address(0)},
                                               {"high_gb", gb},
                                               {"uplink_ports", up}}}));
}

// QosAclIpGroup: ACL 3000 holds 10.0.0.1… (`held` rules); the server keeps
// the first `kept` and adds `added` new addresses.
void Acl(TaskEnv& env, int held, int kept, int added) {
  // The rewrite drops held - kept rules, and only those count against the budget. With held 10,
  // kept 6 and added 0 that is 4 of 10.
  std::vector<AclRuleAdv4> rules;
  Strings wanted;
  for (int i = 1; i <= held; ++i) {
    rules.push_back({Name("rule_", i), i, "permit", false, 0, Name("10.0.0.", i), "0.0.0.0",
                     "0.0.0.0", "255.255.255.255", "_public_", false, false});
    if (i <= kept) wanted.push_back(Name("10.0.0.", i));
  }
  // Added addresses come from 10.9.0.x and held ones from 10.0.0.x, so an added address can never
  // be taken for a kept one.
  for (int i = 1; i <= added; ++i) wanted.push_back(Name("10.9.0.", i));
  // ASSERT_TRUE returns from this helper alone. On a failed write the answer is not set and the
  // calling test runs on, already marked as failed.
  ASSERT_TRUE(
      switchsim::WriteTable(env.sw(0).datastore(), switchsim::AclRules4Path("3000"), rules));
  env.AnswerData(kPathGetBusinessBurstIp, {{"kg_group", "kg-test"},
                                           {"switch_IP", TaskEnv::Address(0)},
                                           {"ip", wanted},
                                           {"ipv6", Strings{}}});
}

// QosGlobalPolicy: `held` ports 100GE1/0/1… limited at 1 Gbit/s; the server
// lists them at 1 Gbit/s but the first `changed` at `gb`. With `policies`,
// each of those ports also holds its two inbound PBR policies and the first
// `withdrawn` ports are listed with status 1 (withdraw); the rest status 2.
void Policy(TaskEnv& env, int held, int changed, double gb, int policies = 0, int withdrawn = 0) {
  // Two tables can be planned from this one answer: the rate limits, steered by `changed` and
  // `gb`, and the applied policies, steered by `policies` and `withdrawn`. Each case moves only
  // one of them, so that a refusal has a single cause.
  std::vector<QosIfLr> rows;
  std::vector<QosGlobalPolicyApply> applied;
  json ports = json::array();
  for (int i = 1; i <= held; ++i) {
    const std::string p = Name("100GE1/0/", i);
    rows.push_back({p, 1000000});
    // Each such port adds two entries, one for each name prefix, so 5 ports fill the table with 10
    // policies, enough for the budget to be judged.
    if (i <= policies) {
      applied.push_back({"PBR_" + p, "inbound"});
      applied.push_back({"V6_PBR_" + p, "inbound"});
    }
    // Without policies every port is listed with status 1, which leaves nothing to withdraw as
    // none are applied. With policies 5 and withdrawn 2, ports 1 and 2 get status 1 and ports 3 to
    // 5 status 2, so 2 x 2 = 4 of 10 policies go.
    ports.push_back({{"uplink_port", p},
                     {"status", policies && i > withdrawn ? "2" : "1"},
                     {"bandwidth", i <= changed ? gb : 1.0}});
  }
  env.SetRateLimits(0, rows);
  // Cases that set up no policies leave the switch's policy table untouched.
  if (!applied.empty()) {
    ASSERT_TRUE(
        switchsim::WriteTable(env.sw(0).datastore(), switchsim::kGlobalPoliciesPath, applied));
  }
  env.AnswerData(kPathGetUplinkPortBurstStatus, {{"kg_group", "kg-test"},
                                                 {"switch_name", "core-1"},
                                                 {"switch_type", 1},
                                                 {"switch_IP", TaskEnv::Address(0)},
                                                 {"ports", ports}});
}

// A step right at the limit still passes: 3 of 10 is written and 4 of 10 is refused.
const SafetySettings kBudget{.max_change_fraction = 0.3};
// Lower than kBudget so that raising the three uplinks of twelve, 25%, is past the limit. The rate
// drop limit plays no part there, since the rates go up.
const SafetySettings kTightBudget{.max_change_fraction = 0.2, .max_rate_drop = 0.5};
// Sets the rate drop limit alone. It is used on tables of two or three rate limits, where a
// refusal must come from the drop and not from the share of changed entries.
const SafetySettings kDrop{.max_rate_drop = 0.5};

// One firing of one task against one switch. The expected refusal count and trouble count have no
// fields of their own: the test derives them from whether `errors` is empty.
struct Case {
  const char* name;
  const char* task;
  // The name under which the environment finds the task's log, which differs from the task's own
  // name.
  const char* log;
  SafetySettings safety;
  // Runs once the safety settings are in place and before the firing. It fills the switch's tables
  // and the server's answer.
  std::function<void(TaskEnv&)> setup;
  size_t edits;    // edit-configs the switch received
  Strings errors;  // the ERROR lines of the task's log
  // An alert is written as fields joined by "|": a title for the task, the group, the step, the
  // switch's address and the reason. The reason repeats the text of the ERROR line without its
  // prefix.
  Strings alerts;
  // Comes last and has a default, so only the forced rows need to spell it out.
  bool force = false;
};

// The refused step's line and its alert, one each.
Strings Refused(const std::string& text) { return {"ERROR " + text}; }

// Each row gets a fresh environment, so no table, log or alert carries over. What does carry over
// is the process-wide refusal count, which is therefore compared as a difference.
TEST(SafetyTest, EachTaskWritesWithinItsBudgetAndRefusesPastIt) {
  const std::string budget4of10 =
      "change budget exceeded on 127.0.0.1: 4 of 10 DS trusts "
      "(limit 30%)";
  const std::string limits3of12 =
      "change budget exceeded on 127.0.0.1: 3 of 12 rate limits "
      "(limit 20%)";
  // The text names the first port that drops too far and counts the others. All three uplinks go
  // from 5000000 to 3 Gbit/s / 3 = 1000000, a drop of 80%, hence "and 2 more".
  const std::string lowered =
      "rate drop exceeded on 127.0.0.1: 100GE1/0/1 CIR 5000000 to "
      "1000000 and 2 more (limit 50%)";
  const std::string rules4of10 = "change budget exceeded on 127.0.0.1: 4 of 10 rules (limit 30%)";
  const std::string rates4of10 =
      "change budget exceeded on 127.0.0.1: 4 of 10 rate limits "
      "(limit 30%)";
  // Only the first of the two ports changes, from 1 to 0.2 Gbit/s, so the text has no "and ...
  // more" part.
  const std::string dropped =
      "rate drop exceeded on 127.0.0.1: 100GE1/0/1 CIR 1000000 to 200000 "
      "(limit 50%)";
  // Two withdrawn ports with two policies each make the 4, and five ports with two each make the
  // 10.
  const std::string policies4of10 =
      "change budget exceeded on 127.0.0.1: 4 of 10 policies "
      "(limit 30%)";
  // Tables of 9 entries or fewer pass even when every entry changes, while those of 10 are judged.
  // Additions do not count, so 8 new interfaces beside 10 held ones are written. An accepted ACL
  // rewrite takes two edit-configs, the other tasks' writes one. Rate drops use 40% as the step
  // within the limit (5000000 to 3000000, 1.0 to 0.6) and 80% as the one past it. A forced row
  // repeats the setup of a refused row and expects the write, with no error and no alert.
  const std::vector<Case> cases = {
      // QosQueue: DS trusts.
      {"queue within",
       "QosQueue",
       "queueTask",
       kBudget,
       [](TaskEnv& e) { Queue(e, 10, 3); },
       1,
       {},
       {}},
      {"queue past",
       "QosQueue",
       "queueTask",
       kBudget,
       [](TaskEnv& e) { Queue(e, 10, 4); },
       0,
       Refused(budget4of10),
       {"Qos队列任务|kg-test|SetQosDsQueue Task Update Qos Queue|127.0.0.1|" + budget4of10}},
      {"queue additions are no change",
       "QosQueue",
       "queueTask",
       kBudget,
       [](TaskEnv& e) { Queue(e, 10, 0, 8); },
       1,
       {},
       {}},
      {"queue below minItems",
       "QosQueue",
       "queueTask",
       kBudget,
       [](TaskEnv& e) { Queue(e, 9, 9); },
       1,
       {},
       {}},
      {"queue past, forced",
       "QosQueue",
       "queueTask",
       kBudget,
       [](TaskEnv& e) { Queue(e, 10, 4); },
       1,
       {},
       {},
       true},
      // QosLimit: rate limits; a raise of the three uplinks of twelve.
      {"limit raise within, never a rate drop",
       "QosLimit",
       "limitTask",
       {.max_change_fraction = 0.3, .max_rate_drop = 0.5},
       [](TaskEnv& e) { Limit(e, 1000000, 9, 6); },
       1,
       {},
       {}},
      {"limit past",
       "QosLimit",
       "limitTask",
       kTightBudget,
       [](TaskEnv& e) { Limit(e, 1000000, 9, 6); },
       0,
       Refused(limits3of12),
       {"Qos限速任务|kg-test|SetQosLimit Task Update Interface Qos|127.0.0.1|" + limits3of12}},
      {"limit below minItems",
       "QosLimit",
       "limitTask",
       kTightBudget,
       [](TaskEnv& e) { Limit(e, 1000000, 0, 6); },
       1,
       {},
       {}},
      {"limit drop within",
       "QosLimit",
       "limitTask",
       kDrop,
       [](TaskEnv& e) { Limit(e, 5000000, 0, 9); },
       1,
       {},
       {}},
      {"limit drop past",
       "QosLimit",
       "limitTask",
       kDrop,
       [](TaskEnv& e) { Limit(e, 5000000, 0, 3); },
       0,
       Refused(lowered),
       {"Qos限速任务|kg-test|SetQosLimit Task Update Interface Qos|127.0.0.1|" + lowered}},
      {"limit drop past, forced",
       "QosLimit",
       "limitTask",
       kDrop,
       [](TaskEnv& e) { Limit(e, 5000000, 0, 3); },
       1,
       {},
       {},
       true},
      // QosAclIpGroup: the rules a rewrite removes and does not write again.
      {"acl within",
       "QosAclIpGroup",
       "setQosBurstIp",
       kBudget,
       [](TaskEnv& e) { Acl(e, 10, 7, 5); },
       2,
       {},
       {}},
      {"acl past",
       "QosAclIpGroup",
       "setQosBurstIp",
       kBudget,
       [](TaskEnv& e) { Acl(e, 10, 6, 0); },
       0,
       Refused(rules4of10),
       {"Qos突发IP任务|kg-test|setIpv4AndIpv6|127.0.0.1|" + rules4of10}},
      {"acl below minItems",
       "QosAclIpGroup",
       "setQosBurstIp",
       kBudget,
       [](TaskEnv& e) { Acl(e, 9, 0, 1); },
       2,
       {},
       {}},
      // QosGlobalPolicy: rate limits, then inbound PBR policies.
      {"policy rates within",
       "QosGlobalPolicy",
       "setGlobalPolicy",
       kBudget,
       [](TaskEnv& e) { Policy(e, 10, 3, 2.0); },
       1,
       {},
       {}},
      {"policy rates past",
       "QosGlobalPolicy",
       "setGlobalPolicy",
       kBudget,
       [](TaskEnv& e) { Policy(e, 10, 4, 2.0); },
       0,
       Refused(rates4of10),
       {"Qos分时限速任务|kg-test|setInterfaceQosLr task set qosLr|127.0.0.1|" + rates4of10}},
      {"policy rates below minItems",
       "QosGlobalPolicy",
       "setGlobalPolicy",
       kBudget,
       [](TaskEnv& e) { Policy(e, 3, 3, 2.0); },
       1,
       {},
       {}},
      {"policy rate drop within",
       "QosGlobalPolicy",
       "setGlobalPolicy",
       kDrop,
       [](TaskEnv& e) { Policy(e, 2, 1, 0.6); },
       1,
       {},
       {}},
      {"policy rate drop past",
       "QosGlobalPolicy",
       "setGlobalPolicy",
       kDrop,
       [](TaskEnv& e) { Policy(e, 2, 1, 0.2); },
       0,
       Refused(dropped),
       {"Qos分时限速任务|kg-test|setInterfaceQosLr task set qosLr|127.0.0.1|" + dropped}},
      {"policy withdrawals past",
       "QosGlobalPolicy",
       "setGlobalPolicy",
       kBudget,
       [](TaskEnv& e) { Policy(e, 5, 0, 1.0, 5, 2); },
       0,
       Refused(policies4of10),
       {"Qos分时限速任务|kg-test|setGlobalTrafficPolicies|127.0.0.1|" + policies4of10}},
      {"policy withdrawals past, forced",
       "QosGlobalPolicy",
       "setGlobalPolicy",
       kBudget,
       [](TaskEnv& e) { Policy(e, 5, 0, 1.0, 5, 2); },
       1,
       {},
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskEnv env(1);
    // Set before the firing, as the plan is judged by these settings during it.
    env.cfg().safety = c.safety;
    c.setup(env);
    // On the first row this call also installs the sink, so it has to come before the firing.
    const int refused_before = Sink().Refused(c.task);
    auto tally = std::make_shared<FiringTally>();
    {
      // The scope is handed the address of this string, so the string is declared first and
      // destroyed after the scope.
      const std::string task = c.task;
      metrics::detail::TaskScope scope(&task);
      (void)env.Fire(c.task, env.Deadline(60s), 1, tally, c.force);
    }
    // A refused plan must not have sent a single edit, so the RPCs the switch received are counted
    // instead of looking at its tables alone.
    EXPECT_EQ(env.sw(0).Rpcs("edit-config").size(), c.edits);
    // Compares the whole list, so a second error or one in another order fails the row too.
    EXPECT_THAT(Errors(env.Log(c.log)), ElementsAreArray(c.errors));
    EXPECT_THAT(env.Alerts(), ElementsAreArray(c.alerts));
    const bool refused = !c.errors.empty();
    // A refusal is counted once for the step, no matter how many entries it held back.
    EXPECT_EQ(Sink().Refused(c.task) - refused_before, refused ? 1 : 0);
    // The refusal also has to reach the tally, the firing's own count of troubles. A forced or
    // accepted step adds nothing to it.
    EXPECT_EQ(tally->Troubles(), refused ? 1 : 0);
  }
}

// Reads the first entry with at(), so an empty table raises an exception instead of reading past
// the end.
std::string Ds(TaskEnv& env, int i) { return env.DsTrusts(i).at(0).ds_name; }

// A refused switch writes nothing; the next switch of the firing is written.
TEST(SafetyTest, ARefusedSwitchLeavesTheOthersToGoOn) {
  TaskEnv env(2);
  env.cfg().safety = kBudget;
  // Only the table this writes on switch 0 is of use here. Its answer names one switch and is
  // replaced below by one that names both.
  Queue(env, 10, 5);
  json answer = {{"kg_group", "kg-test"},
                 {"switches",
                  {{{"swip", TaskEnv::Address(0)}, {"interfaces", json::array()}},  // filled below
                   {{"swip", TaskEnv::Address(1)},
                    {"interfaces", {{{"name", "10GE1/0/1"}, {"ds", "new"}}}}}}}};
  // Asks for 5 changes among the 10 held interfaces, 50% against a limit of 30%.
  for (int i = 1; i <= 10; ++i)
    answer["switches"][0]["interfaces"].push_back(
        {{"name", Name("10GE1/0/", i)}, {"ds", i <= 5 ? "new" : "old"}});
  env.AnswerData(kPathGetInterfaceDs, answer);

  // The result alone would hide the refusal, as it is a success here. The checks therefore look at
  // both switches and at the log.
  const Result<void> result = env.Fire("QosQueue", env.Deadline(60s));
  EXPECT_THAT(env.sw(0).Rpcs("edit-config"), IsEmpty());
  EXPECT_EQ(env.DsTrusts(0)[0].ds_name, "old");
  EXPECT_EQ(Ds(env, 1), "new");
  EXPECT_THAT(Errors(env.Log("queueTask")),
              ElementsAre("ERROR change budget exceeded on 127.0.0.1: 5 of 10 DS trusts (limit "
                          "30%)"));
  EXPECT_TRUE(result);  // the last switch's step
}

// QosQueue's fabric: switch 0 in sync, switches 1-3 each wanting one change.
void Fabric(TaskEnv& env) {
  // The answer lists the switches in the order 0 to 3. Switch 0 has nothing to change, so the
  // canary is switch 1, the first one with a change, at 127.0.0.2.
  json switches = json::array();
  for (int i = 0; i < 4; ++i) {
    env.SetDsTrusts(i, {{"10GE1/0/1", "old"}});
    switches.push_back({{"swip", TaskEnv::Address(i)},
                        {"interfaces", {{{"name", "10GE1/0/1"}, {"ds", i == 0 ? "old" : "new"}}}}});
  }
  env.AnswerData(kPathGetInterfaceDs, {{"kg_group", "kg-test"}, {"switches", switches}});
  // Three sessions would let switches 1 to 3 be written at the same time, so if 2 and 3 stay
  // untouched it is the canary rule that held them back and not a lack of sessions.
  env.cfg().netconf_user_config.max_parallel_sessions = 3;
  env.cfg().safety.canary = true;
}

// Three endings of the canary, each in its own environment: the write fails, the write succeeds
// but another value is read back, and the value read back matches. Only the last lets switches 2
// and 3 be touched.
TEST(SafetyTest, CanaryGoesFirstAloneAndTheOthersFollowOnlyWhenItReadsBackAsPlanned) {
  {
    SCOPED_TRACE("the canary's write is refused");
    TaskEnv env(4);
    Fabric(env);
    // The fault sits on switch 1 because that is the canary. On switch 2 or 3 it would test an
    // ordinary failed write instead.
    env.sw(1).AddFault(RpcErrorFault("edit-config", "qos profile is locked"));
    const Result<void> result = env.Fire("QosQueue", env.Deadline(60s));
    ASSERT_FALSE(result);
    // The same text must turn up in three places: the firing's result, the last ERROR line and the
    // second alert.
    const std::string why =
        "canary 127.0.0.2 failed: EditConfig err: netconf error: application operation-failed: "
        "qos profile is locked; no other switch is written in this firing";
    EXPECT_EQ(result.error().text(), why);
    // Exactly one attempt: a refused write is not sent again.
    EXPECT_THAT(env.sw(1).Rpcs("edit-config").size(), 1u);
    for (int i : {2, 3}) {
      EXPECT_THAT(env.Ops(i), IsEmpty()) << i;  // not even read
      EXPECT_EQ(Ds(env, i), "old");
    }
    // Two lines are expected in this order: first the failed write itself, then what follows from
    // it for the rest of the firing.
    EXPECT_THAT(Errors(env.Log("queueTask")),
                ElementsAre("ERROR SetQosDsQueue Task Update Qos Queue for kg-test (IP: 127.0.0.2) "
                            "failed: EditConfig err: netconf error: application operation-failed: "
                            "qos profile is locked",
                            "ERROR " + why));
    const Strings alerts = env.Alerts();
    // Stops the test here on another count, since the next line reads the second element.
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1], "Qos队列任务|kg-test|SetQosDsQueue Task canary|127.0.0.2|" + why);
  }
  {
    SCOPED_TRACE("the canary reads back another value than it wrote");
    TaskEnv env(4);
    Fabric(env);
    // The edit is accepted, but the running configuration then holds "rogue" for the same
    // interface. Only the read back can notice this, as the write itself reports no error.
    env.sw(1).AddFault(
        {.kind = FaultKind::kChangeRunning,
         .operations = {"edit-config"},
         .config = Strf("<qos xmlns=\"%s\"><qosIfQoss><qosIfTrustUps><qosIfTrustUp><ifName>10GE1/"
                        "0/1</ifName><dsName>rogue</dsName></qosIfTrustUp></qosIfTrustUps></"
                        "qosIfQoss></qos>",
                        kNsQos)});
    const Result<void> result = env.Fire("QosQueue", env.Deadline(60s));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "canary 127.0.0.2 failed: read back 10GE1/0/1 as rogue where new was written; no "
              "other switch is written in this firing");
    for (int i : {2, 3}) EXPECT_THAT(env.Ops(i), IsEmpty()) << i;
    // One alert and not two as in the refused case: the write did not fail, so there is only the
    // canary's own alert.
    EXPECT_EQ(env.Alerts().size(), 1u);
  }
  {
    SCOPED_TRACE("the canary reads back as planned");
    TaskEnv env(4);
    Fabric(env);
    const Result<void> result = env.Fire("QosQueue", env.Deadline(60s));
    EXPECT_TRUE(result) << result.error().text();
    EXPECT_THAT(env.sw(0).Rpcs("edit-config"), IsEmpty());  // in sync: not the canary
    // Covers the canary as well as the two switches that follow it.
    for (int i : {1, 2, 3}) EXPECT_EQ(Ds(env, i), "new") << i;
    const Strings log = env.Log("queueTask");
    EXPECT_THAT(log, ::testing::Contains("INFO SetQosDsQueue Task canary 127.0.0.2 read back as "
                                         "planned; the other switches follow"));
    EXPECT_THAT(Errors(log), IsEmpty());
    EXPECT_THAT(env.Alerts(), IsEmpty());
  }
}

// An answer naming an interface twice wants the later DS, as the plan reads
// it; the switch applies the edit's entries in order and holds the later one,
// which is what the canary must find there.
TEST(SafetyTest, ACanaryNamingAnInterfaceTwiceIsJudgedByItsLaterEntry) {
  TaskEnv env(4);
  Fabric(env);
  json switches = json::array();
  for (int i = 0; i < 4; ++i) {
    json interfaces = json::array();
    // Only the canary's list has the double entry. The earlier one asks for "first", the later one
    // for "new" like the other changed switches.
    if (i == 1) interfaces.push_back({{"name", "10GE1/0/1"}, {"ds", "first"}});
    interfaces.push_back({{"name", "10GE1/0/1"}, {"ds", i == 0 ? "old" : "new"}});
    switches.push_back({{"swip", TaskEnv::Address(i)}, {"interfaces", interfaces}});
  }
  // Takes the place of the answer set by Fabric, whose tables, session count and canary setting
  // stay in force.
  env.AnswerData(kPathGetInterfaceDs, {{"kg_group", "kg-test"}, {"switches", switches}});
  const Result<void> result = env.Fire("QosQueue", env.Deadline(60s));
  EXPECT_TRUE(result) << result.error().text();
  for (int i : {1, 2, 3}) EXPECT_EQ(Ds(env, i), "new") << i;
  EXPECT_THAT(env.Alerts(), IsEmpty());
}

// switches 0-5 each want one change; those in `refusing` refuse the edit.
void Failing(TaskEnv& env, const std::vector<int>& refusing, int parallel) {
  // The six switches are listed in the order 0 to 5, and with one session they are also worked
  // through in that order.
  json switches = json::array();
  for (int i = 0; i < 6; ++i) {
    switches.push_back(
        {{"swip", TaskEnv::Address(i)}, {"interfaces", {{{"name", "10GE1/0/1"}, {"ds", "new"}}}}});
  }
  for (int i : refusing) env.sw(i).AddFault(RpcErrorFault("edit-config", "refused by test"));
  env.AnswerData(kPathGetInterfaceDs, {{"kg_group", "kg-test"}, {"switches", switches}});
  env.cfg().netconf_user_config.max_parallel_sessions = parallel;
  // One failed switch is still tolerated and the second passes the limit.
  env.cfg().safety.max_failed_switches = 1;
}

// The 2 is the limit of 1 plus the failure that passes it. The text is the same in both runs
// below, even if more switches fail while the writes are being stopped.
const char* const kPassed =
    "failure threshold passed: 2 switches failed a write (limit 1); no further switch is written "
    "in this firing";

TEST(SafetyTest, PastTheFailureThresholdNoFurtherSwitchIsWritten) {
  {
    SCOPED_TRACE("one after another");
    TaskEnv env(6);
    // Switch 0 fails, 1 is written, 2 fails and passes the limit. Switch 3 would refuse as well,
    // but it must not be reached, which the empty list of operations shows.
    Failing(env, {0, 2, 3}, 1);
    (void)env.Fire("QosQueue", env.Deadline(60s));
    EXPECT_EQ(Ds(env, 1), "new");  // between the two failures
    for (int i : {3, 4, 5}) EXPECT_THAT(env.Ops(i), IsEmpty()) << i;
    const Strings errors = Errors(env.Log("queueTask"));
    // One line for each of the two failed writes, then the line about the threshold.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[2], std::string("ERROR ") + kPassed);
    const Strings alerts = env.Alerts();
    ASSERT_EQ(alerts.size(), 3u);
    // The address field is empty, since this alert is about the firing as a whole and not about
    // one switch.
    EXPECT_EQ(alerts[2],
              std::string("Qos队列任务|kg-test|SetQosDsQueue Task failure threshold||") + kPassed);
  }
  {
    SCOPED_TRACE("three at once: writes stop once two have failed");
    TaskEnv env(6);
    // Every switch refuses, so the number of edits sent tells how soon the writes stopped.
    Failing(env, {0, 1, 2, 3, 4, 5}, 3);
    (void)env.Fire("QosQueue", env.Deadline(60s));
    // Counts attempts, refused ones included, as no switch in this run accepts an edit.
    size_t edits = 0;
    for (int i = 0; i < 6; ++i) edits += env.sw(i).Rpcs("edit-config").size();
    // The two that pass the limit, and at most the two others in flight.
    EXPECT_GE(edits, 2u);
    // With three sessions, 0, 1 and 2 start together. The first failure frees a session for a
    // fourth switch, and the second failure stops the rest, so at most 2 + 2 = 4 edits go out.
    EXPECT_LE(edits, 4u);
    const Strings errors = Errors(env.Log("queueTask"));
    // The number of failed writes varies with timing, so the list is not compared whole. The
    // threshold line must appear once even if another write fails after it.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), std::string("ERROR ") + kPassed), 1);
  }
}

}  // namespace
}  // namespace qos
