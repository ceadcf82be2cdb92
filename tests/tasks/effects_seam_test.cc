// Every task's firing through a recording TaskEffects, against the simulated
// central server and switch on loopback: each write and the report go through
// the effects, in check mode none reaches the switch or the server, and a
// write that fails is reported once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/records.h"
#include "support/task_env.h"
#include "switch-sim/tables.h"
#include "tasks/effects.h"
#include "tasks/task_context.h"
#include "tasks/task_kind.h"

namespace qos {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::TaskEnv;
using json = nlohmann::json;
using Strings = std::vector<std::string>;

// Text of the injected error. The tests search for it as a substring in the reported failure and
// in the alert causes, so a task may wrap it in its own words but may not drop it.
constexpr const char* kRefused = "injected write failure";

// Records what a firing does to the world, as one event list: "plan SWIP",
// "plan SWIP ITEM: CURRENT → WANTED" per change, "plan SWIP note: NOTE", "edit", "post PATH",
// "alert SWIP", "failed SWIP", "flagged SWIP". Performing, it runs each edit;
// in check mode it only records them. The write numbered fail_at (edits and
// posts counted together from 1) fails with kRefused without running.
class RecordingEffects final : public TaskEffects {
 public:
  // The default of 0 means no write fails: the counter is raised before it is compared, so the
  // first comparison is already against 1.
  RecordingEffects(bool performs, std::string base_url, int fail_at = 0)
      : performs_(performs), base_url_(std::move(base_url)), fail_at_(fail_at) {}

  bool Performs() const override { return performs_; }
  // Pushes the plan line even when there are no changes, so a plan without changes still counts as
  // an event. An empty side of a change stays visible as a gap: removing a rule whose current
  // value is "permit" gives "permit → " with a trailing space, and the expected lists must spell
  // that space.
  void Planned(const SwitchPlan& plan) override {
    std::lock_guard lk(mu_);
    events_.push_back("plan " + plan.swip);
    for (const Change& c : plan.changes)
      events_.push_back("plan " + plan.swip + " " + c.item + ": " + c.current + " → " + c.wanted);
    if (!plan.note.empty()) events_.push_back("plan " + plan.swip + " note: " + plan.note);
  }
  // Counts the write before looking at the mode, so both modes number their writes alike. The
  // callback runs after Write has released the mutex, so a slow exchange with the switch does not
  // block the other recorders, and its own result is what the task sees.
  Result<void> Edit(const std::string&, const char*,
                    const std::function<Result<void>()>& edit) override {
    if (Write("edit")) return Fail(Error(kRefused));
    if (!performs_) return Ok();
    return edit();
  }
  // Sends nothing in either mode and answers success, unlike Edit, which does run its callback.
  // The body is kept only when the write was not chosen to fail.
  Result<void> Post(const std::string& url, const std::string& body, const Context&) override {
    // Cutting the configured base leaves just the path, which is what the expected events are
    // built from. A URL on another base is recorded whole and so fails the comparison.
    const std::string path = url.starts_with(base_url_) ? url.substr(base_url_.size()) : url;
    // Write takes mu_ itself and the mutex is not recursive, so it has to return before the lock
    // below is taken.
    if (Write("post " + path)) return Fail(Error(kRefused));
    std::lock_guard lk(mu_);
    posted_.push_back(body);
    return Ok();
  }
  // Keeps the switch address and the cause and delivers nothing. An alert that does show up in the
  // environment must therefore have gone round the effects.
  void Alert(const std::string&, const std::string&, const std::string&, const std::string& swip,
             const std::string& cause) override {
    std::lock_guard lk(mu_);
    events_.push_back("alert " + swip);
    alert_causes_.push_back(cause);
  }
  void Failed(const std::string& swip, const Error& err) override {
    std::lock_guard lk(mu_);
    events_.push_back("failed " + swip);
    failures_.push_back(err.text());
  }
  // Recorded so that an unexpected refusal breaks the exact event comparison instead of passing
  // unseen.
  void Refused(const std::string& swip, const char*, const Error&) override {
    std::lock_guard lk(mu_);
    events_.push_back("refused " + swip);
  }
  void Flagged(const std::string& swip, const std::string&) override {
    std::lock_guard lk(mu_);
    events_.push_back("flagged " + swip);
  }

  // Returns a copy made under the lock, so callers can walk it while a firing is still adding
  // events.
  Strings Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  // The events of one kind ("edit", "alert", ...).
  Strings Only(const std::string& kind) const {
    // Filters the copy from Events() and must not hold mu_ itself, because Events() locks it. The
    // kind has to be the whole event or be followed by a space, so "post" finds "post PATH" but
    // not a longer word that begins with it.
    Strings out;
    for (const auto& e : Events())
      if (e == kind || e.starts_with(kind + " ")) out.push_back(e);
    return out;
  }
  Strings Failures() const {
    std::lock_guard lk(mu_);
    return failures_;
  }
  Strings AlertCauses() const {
    std::lock_guard lk(mu_);
    return alert_causes_;
  }
  Strings Posted() const {
    std::lock_guard lk(mu_);
    return posted_;
  }

 private:
  // Records one write; true when it is the one to fail.
  bool Write(const std::string& event) {
    std::lock_guard lk(mu_);
    events_.push_back(event);
    // The event is already in the list at this point, so a failing write is still recorded. With
    // fail_at_ 3, the first two calls return false and the third returns true.
    return ++writes_ == fail_at_;
  }

  const bool performs_;
  const std::string base_url_;
  const int fail_at_;
  // Mutable because the const readers lock it too. It guards the write counter and the four lists
  // below it; the const members above need no lock.
  mutable std::mutex mu_;
  int writes_ = 0;
  Strings events_;
  Strings failures_;
  Strings alert_causes_;
  Strings posted_;
};

// Address of switch 0, the one switch the tests here start. It is both the address the server's
// answers name and the switch named in the expected events.
const std::string kSw = TaskEnv::Address(0);
const Strings kUp = {"100GE1/0/1", "100GE1/0/2"};

// Gives ACL 3000 one permit rule per address family. The ASSERT macros return from the enclosing
// function, which is why it returns void; a failed write leaves this helper but does not stop the
// calling test by itself.
void SeedAcl(TaskEnv& env, const std::string& v4, const std::string& v6) {
  auto& ds = env.sw(0).datastore();
  ASSERT_TRUE(switchsim::WriteTable(
                  ds, switchsim::AclRules4Path("3000"),
                  std::vector<AclRuleAdv4>{{"rule_1", 1, "permit", false, 0, v4, "0.0.0.0",
                                            "0.0.0.0", "255.255.255.255", "_public_"}})
                  .has_value());
  ASSERT_TRUE(switchsim::WriteTable(ds, switchsim::AclRules6Path("3000"),
                                    std::vector<AclRuleAdv6>{
                                        {"rule_1", 1, "permit", false, 0, v6, "128", "_public_"}})
                  .has_value());
}

// One task whose firing, against the arranged switch, would change
// everything it can: the effects it goes through when every write succeeds.
struct KindCase {
  // Looked up with FindTaskKind when firing, so it has to match the registered name exactly.
  const char* kind;
  // Runs on a fresh environment before each firing and sets both the server's answer and the state
  // of the switch.
  std::function<void(TaskEnv&)> arrange;
  // The exact sequence for a run without failures. The failure test also derives from it how many
  // writes there are to break.
  Strings events;
};

// The entries must stay in the order of TaskKinds(), since the coverage test compares the two name
// lists position by position.
std::vector<KindCase> Kinds() {
  return {
      {"QosLimit",
       [](TaskEnv& env) {
         env.AnswerData(kPathGetHighGb, json::array({{{"kg_group", "kg-test"},
                                                      {"switch_name", "core-1"},
                                                      {"switch_type", 1},
                                                      {"switch_IP", kSw},
                                                      {"high_gb", 10},
                                                      {"uplink_ports", kUp}}}));
         // The second uplink already has the wanted 5000000, so only the first, at 1000, appears
         // as a change. Both ports still go out in a single edit at most, hence one "edit" event.
         env.SetRateLimits(0, {{kUp[0], 1000}, {kUp[1], 5000000}});
       },
       {"plan " + kSw, "plan " + kSw + " 100GE1/0/1: CIR 1000 → CIR 5000000", "edit"}},
      {"QosQueue",
       [](TaskEnv& env) {
         env.AnswerData(
             kPathGetInterfaceDs,
             {{"kg_group", "kg-test"},
              {"switches",
               json::array(
                   {{{"swip", kSw},
                     {"switch_name", "access-1"},
                     {"switch_type", "access"},
                     {"interfaces", json::array({{{"name", "10GE1/0/1"}, {"ds", "ds1"}}})}}})}});
         // The interface trusts "old" while the server asks for "ds1", which makes exactly one
         // change and one edit.
         env.SetDsTrusts(0, {{"10GE1/0/1", "old"}});
       },
       {"plan " + kSw, "plan " + kSw + " 10GE1/0/1: old → ds1", "edit"}},
      {"QosCollector",
       [](TaskEnv& env) {
         env.AnswerData(kPathGetHighGb, json::array({{{"kg_group", "kg-test"},
                                                      {"switch_name", "core-1"},
                                                      {"switch_type", 1},
                                                      {"switch_IP", kSw},
                                                      {"high_gb", 100},
                                                      {"uplink_ports", json::array()}}}));
         auto& ds = env.sw(0).datastore();
         switchsim::SetProductVer(ds, "V200R019C10SPC800");
         // This entry's IP is what the test later looks for in the posted body, proving that data
         // read from the switch reached the report. The task plans nothing, so its only event is
         // the post.
         ASSERT_TRUE(
             switchsim::WriteTable(ds, switchsim::kArpPath,
                                   std::vector<switchsim::ArpEntry>{{.ip_addr = "8.8.8.8",
                                                                     .mac_addr = "00e0-fc00-0001",
                                                                     .style_type = "dynamic",
                                                                     .if_name = "Vlanif100",
                                                                     .slot_id = "1",
                                                                     .work_if_name = "GE1/0/1"}})
                 .has_value());
       },
       {std::string("post ") + kPathReportSwitchInterfaceInfo}},
      {"QosAclIpGroup",
       [](TaskEnv& env) {
         env.AnswerData(kPathGetBusinessBurstIp, {{"kg_group", "kg-srv"},
                                                  {"switch_name", "core-1"},
                                                  {"switch_type", 1},
                                                  {"switch_IP", kSw},
                                                  {"ip", json::array({"10.0.0.2"})},
                                                  {"ipv6", json::array({"2001:db8::2"})}});
         // The seeded addresses differ from the wanted ones in both families, so each family loses
         // one rule and gains one. That gives the note's 2 removed and 2 written, and four edits.
         SeedAcl(env, "10.0.0.1", "2001:db8::1");
       },
       {"plan " + kSw, "plan " + kSw + " ACL 3000 IPv4 10.0.0.1: permit → ",
        "plan " + kSw + " ACL 3000 IPv4 10.0.0.2:  → permit",
        "plan " + kSw + " ACL 3000 IPv6 2001:db8::1: permit → ",
        "plan " + kSw + " ACL 3000 IPv6 2001:db8::2:  → permit",
        "plan " + kSw + " note: ACL 3000 rewritten: 2 rules removed, 2 written", "edit", "edit",
        "edit", "edit"}},
      {"QosGlobalPolicy",
       [](TaskEnv& env) {
         env.AnswerData(
             kPathGetUplinkPortBurstStatus,
             {{"kg_group", "kg-srv"},
              {"switch_name", "core-1"},
              {"switch_type", 1},
              {"switch_IP", kSw},
              {"ports",
               json::array({{{"uplink_port", kUp[0]}, {"status", "1"}, {"bandwidth", 10}},
                            {{"uplink_port", kUp[1]}, {"status", "2"}, {"bandwidth", 2.5}}})}});
         // The first port's bandwidth of 10 means 10000000 against the present 1000, so it is
         // rewritten; the second's 2.5 equals its 2500000. The limits are planned and written
         // before the policies are planned, which is why two plans appear in the events.
         env.SetRateLimits(0, {{kUp[0], 1000}, {kUp[1], 2500000}});
         ASSERT_TRUE(
             switchsim::WriteTable(env.sw(0).datastore(), switchsim::kGlobalPoliciesPath,
                                   std::vector<QosGlobalPolicyApply>{{"PBR_" + kUp[0], "inbound"}})
                 .has_value());
       },
       {"plan " + kSw, "plan " + kSw + " 100GE1/0/1: CIR 1000 → CIR 10000000", "edit",
        "plan " + kSw, "plan " + kSw + " PBR_100GE1/0/1: inbound → ",
        "plan " + kSw + " PBR_100GE1/0/2:  → inbound",
        "plan " + kSw + " V6_PBR_100GE1/0/2:  → inbound", "edit", "edit"}},
  };
}

// One firing of kind on fx, as the task manager's body runs it.
void Fire(TaskEnv& env, const std::string& kind, TaskEffects& fx) {
  // A misspelt kind ends this helper here, before anything is fired; the checks on the recorded
  // events then fail as well.
  const TaskKind* k = FindTaskKind(kind);
  ASSERT_NE(k, nullptr);
  const TaskContext tc{env.cfg(), env.app(), NetconfOptionsOf(env.cfg()), fx};
  // Kept in a named variable so that it lives through the whole run. The run's result is dropped
  // below because these tests judge a firing by its recorded events.
  const Context deadline = env.Deadline(60s);
  (void)k->run(Firing{tc, deadline, 180, env.state()});
}

// Counts the same events that Write numbers, so the result can serve as the upper bound for
// fail_at. Each comparison adds 0 or 1: four "edit" events among nine give 4.
size_t Writes(const Strings& events) {
  size_t n = 0;
  for (const auto& e : events) n += e == "edit" || e.starts_with("post ");
  return n;
}

// Comparing whole lists means a kind added to TaskKinds() fails here until Kinds() has a case for
// it in the same position.
TEST(EffectsSeamTest, EveryKindIsCovered) {
  Strings covered, kinds;
  for (const auto& c : Kinds()) covered.push_back(c.kind);
  for (const TaskKind& k : TaskKinds()) kinds.push_back(k.name);
  EXPECT_EQ(covered, kinds);
}

// The same effects, in the same order, whether they are performed or only
// recorded: each plan before its writes, every edit-config the switch gets
// run through Edit (none in check mode), the report and the alerts sent only
// through the effects.
TEST(EffectsSeamTest, EveryWriteGoesThroughTheEffectsAndCheckModeSendsNone) {
  for (const auto& c : Kinds()) {
    for (const bool performs : {true, false}) {
      SCOPED_TRACE(std::string(c.kind) + (performs ? " performing" : " in check mode"));
      // Built anew for each mode. A switch already corrected by the performing run would leave the
      // check-mode run with nothing to plan.
      TaskEnv env(1);
      c.arrange(env);
      RecordingEffects fx(performs, env.cfg().switch_qos_server.url);
      Fire(env, c.kind, fx);

      EXPECT_THAT(fx.Events(), ElementsAreArray(c.events));
      // Compares what the switch received with what was recorded. An edit sent round the effects
      // would make the left side larger, and in check mode the switch must have received none.
      EXPECT_EQ(env.Edits(0).size(), performs ? fx.Only("edit").size() : 0u);
      // The recorder never forwards a post, so a single request here would mean the task contacted
      // the server's report path directly.
      EXPECT_THAT(env.central().RequestsTo(kPathReportSwitchInterfaceInfo), IsEmpty());
      EXPECT_THAT(env.Alerts(), IsEmpty());
      // Holds for the collector alone, the one case whose expected events include a post.
      if (!fx.Only("post").empty()) {
        ASSERT_EQ(fx.Posted().size(), 1u);
        EXPECT_EQ(json::parse(fx.Posted()[0]).value("kg_group", ""), "kg-test");
        EXPECT_THAT(fx.Posted()[0], HasSubstr("\"8.8.8.8\""));
      }
    }
  }
}

// Whichever write fails, the firing reports it once, for the switch it was
// meant for, raises at most one alert and writes nothing after it.
TEST(EffectsSeamTest, AFailingWriteIsReportedOnceAndEndsTheWrites) {
  for (const auto& c : Kinds()) {
    const size_t writes = Writes(c.events);
    // Guards the loop below: with no writes to break it would run zero times and the case would
    // pass without testing anything.
    ASSERT_GT(writes, 0u) << c.kind;
    for (size_t fail_at = 1; fail_at <= writes; ++fail_at) {
      SCOPED_TRACE(std::string(c.kind) + ", write " + std::to_string(fail_at) + " fails");
      TaskEnv env(1);
      c.arrange(env);
      // Performing mode, so the edits before the failing one really change the switch and can be
      // counted there.
      RecordingEffects fx(true, env.cfg().switch_qos_server.url, static_cast<int>(fail_at));
      Fire(env, c.kind, fx);

      // True even when the post was the failing write, because the event is recorded before the
      // failure is returned.
      const bool reports = !fx.Only("post").empty();
      const std::string swip = reports ? "" : kSw;  // a failed report concerns no switch
      // With an empty switch address the expected event is "failed " with its trailing space,
      // which Only still matches.
      EXPECT_THAT(fx.Only("failed"), ElementsAreArray({"failed " + swip}));
      ASSERT_EQ(fx.Failures().size(), 1u);
      EXPECT_THAT(fx.Failures()[0], HasSubstr(kRefused));
      EXPECT_LE(fx.Only("alert").size(), 1u);
      for (const auto& a : fx.Only("alert")) EXPECT_EQ(a, "alert " + swip);
      for (const auto& cause : fx.AlertCauses()) EXPECT_THAT(cause, HasSubstr(kRefused));
      EXPECT_THAT(fx.Events(), Not(Contains(::testing::StartsWith("flagged"))));
      // Recorded writes include the failed one, while the switch has seen one fewer. For the ACL
      // case with fail_at 3, three writes are recorded and two edits arrived; a fourth would mean
      // the task carried on after the failure.
      EXPECT_EQ(Writes(fx.Events()), fail_at);
      EXPECT_EQ(env.Edits(0).size(), fail_at - 1);
      EXPECT_THAT(env.Alerts(), IsEmpty());
    }
  }
}

}  // namespace
}  // namespace qos
