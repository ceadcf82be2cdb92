// The rate-limit body against a simulated central server and switches over
// real HTTP and SSH on loopback: what it logs, alerts, sends and leaves on the
// switch, including the delayed lowering and its shared slot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/records.h"
#include "base/strf.h"
#include "support/task_env.h"
#include "support/temp_root.h"
#include "switch-sim/faults.h"
#include "tasks/task_manager.h"

namespace qos {
namespace {

using namespace std::chrono_literals;
using switchsim::Fault;
using switchsim::FaultKind;
using switchsim::RpcErrorFault;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TaskEnv;
using testing::WaitUntil;
using json = nlohmann::json;

// Names start with "100GE", which the tests also use to tell uplinks from the "10GE" interface
// they add beside them.
const std::vector<std::string> kUp = {"100GE1/0/1", "100GE1/0/2", "100GE1/0/3"};
constexpr int64_t kTenOverThree = 3333333;  // 10 Gb/s over three uplinks

// Builds one record of the central server's high_gb answer. Type 1 is a core switch, the kind a
// run works on; type 2 is passed over.
json Entry(int type, const std::string& ip, double gb, const std::vector<std::string>& ports,
           const std::string& name = "core-1") {
  return {{"kg_group", "kg-test"}, {"switch_name", name}, {"switch_type", type},
          {"switch_IP", ip},       {"high_gb", gb},       {"uplink_ports", ports}};
}
// sw is the index of the simulated switch whose loopback address goes into the entry, so a test
// can tell which core was chosen by looking at that switch.
json Core(double gb, const std::vector<std::string>& ports = kUp, int sw = 0) {
  return Entry(1, TaskEnv::Address(sw), gb, ports);
}

// Rows follow the order of kUp, because the tests compare them as text with what the switch holds.
std::vector<QosIfLr> Uplinks(int64_t cir) {
  std::vector<QosIfLr> rows;
  for (const auto& p : kUp) rows.push_back({p, cir});
  return rows;
}

bool Pending(TaskState& t) {
  MutexLock hold(t.lowering.mu);
  return t.lowering.timer.has_value();
}

class QosLimitTest : public ::testing::Test {
 protected:
  // One run on this thread with a generous deadline.
  void Run(int64_t task_delay = 1, std::chrono::milliseconds deadline = 60s) {
    EXPECT_TRUE(env_.Fire("QosLimit", env_.Deadline(deadline), task_delay));
  }
  // One run on a thread of its own; returns once its lowering is pending.
  std::thread StartLowering(int64_t task_delay, std::chrono::milliseconds deadline = 60s) {
    std::thread t([this, task_delay, deadline] { Run(task_delay, deadline); });
    EXPECT_TRUE(WaitUntil([&] { return Pending(env_.state()); }));
    return t;
  }
  std::vector<std::string> Lines() const { return env_.Log("limitTask"); }

  // Two switches, so that a test can show one is left alone. Tables of cases create their own
  // TaskEnv per row instead, since logs, sessions and alerts would otherwise add up across rows.
  TaskEnv env_{2};
};

// The target of 3333333 is above the 1000 the uplinks have, which makes this a raise, and a raise
// is written without waiting. The access entry comes first in the answer to show that selection
// goes by type, not by position.
TEST_F(QosLimitTest, RaiseSplitsBandwidthOverUplinksAndWritesAtOnce) {
  env_.AnswerData(kPathGetHighGb,
                  json::array({Entry(2, TaskEnv::Address(1), 40, {"x"}, "access-1"), Core(10)}));
  // The last interface is no uplink; its 42 has to survive the edit unchanged.
  env_.SetRateLimits(
      0, {{"100GE1/0/1", 1000}, {"100GE1/0/2", 1000}, {"100GE1/0/3", 1000}, {"10GE1/0/9", 42}});
  Run();

  // ElementsAre compares the whole log in order, so an extra line fails the test too. The read
  // before the write is logged as "Start" and the one after it as "End", for every interface the
  // switch reports and not only for uplinks.
  EXPECT_THAT(
      Lines(),
      ElementsAre("INFO SetQosLimit Task starting for kg-test",
                  "INFO SetQosLimit Task For {KgGroup: SwitchName:core-1 SwitchType:1 "
                  "SwitchIP:127.0.0.1 HighGb:10 "
                  "UplinkPorts:[100GE1/0/1 100GE1/0/2 100GE1/0/3]}",
                  "INFO SetQosLimit Task Start GetInterfacesQosLimit: name=100GE1/0/1 cir=1000",
                  "INFO SetQosLimit Task Start GetInterfacesQosLimit: name=100GE1/0/2 cir=1000",
                  "INFO SetQosLimit Task Start GetInterfacesQosLimit: name=100GE1/0/3 cir=1000",
                  "INFO SetQosLimit Task Start GetInterfacesQosLimit: name=10GE1/0/9 cir=42",
                  "INFO SetQosLimit Task End GetInterfacesQosLimit: name=100GE1/0/1 cir=3333333",
                  "INFO SetQosLimit Task End GetInterfacesQosLimit: name=100GE1/0/2 cir=3333333",
                  "INFO SetQosLimit Task End GetInterfacesQosLimit: name=100GE1/0/3 cir=3333333",
                  "INFO SetQosLimit Task End GetInterfacesQosLimit: name=10GE1/0/9 cir=42",
                  "INFO SetQosLimit Task completed successfully for kg-test"));
  // One session: read, one edit carrying the three uplinks, read back.
  EXPECT_THAT(env_.Ops(0), ElementsAre("get-config", "edit-config", "get-config", "close-session"));
  EXPECT_EQ(env_.Sessions(0), 1u);
  ASSERT_EQ(env_.Edits(0).size(), 1u);
  EXPECT_THAT(env_.Edits(0)[0], HasSubstr("<ifName>100GE1/0/3</ifName><cir>3333333</cir>"));
  EXPECT_EQ(Strf("%v", env_.RateLimits(0)),
            "[{100GE1/0/1 3333333} {100GE1/0/2 3333333} {100GE1/0/3 3333333} {10GE1/0/9 42}]");
  EXPECT_THAT(env_.Ops(1), IsEmpty());  // the access switch is never contacted
  EXPECT_THAT(env_.Alerts(), IsEmpty());
  const auto request = env_.central().RequestsTo(kPathGetHighGb);
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(request[0].body, R"({"kg_group":"kg-test"})");
}

TEST_F(QosLimitTest, ServerAnswerAndCoreSelectionEndRunsBeforeAnySession) {
  const std::string must_exceed_one =
      "INFO api Request For velmark/get_high_gb core switch high_gb must be greater than 1";
  const std::string uplinks_empty = "ERROR SetQosLimit Task Uplinks kg-test is empty";
  struct Case {
    const char* name;
    json data;  // null: the server answers code 3
    std::string log_name, line;
  } cases[] = {
      {"high_gb exactly 1", json::array({Core(1)}), "limitTask", must_exceed_one},
      {"invalid core before a valid one", json::array({Core(0.5), Core(10)}), "limitTask",
       must_exceed_one},
      {"valid core before an invalid one", json::array({Core(10), Core(1)}), "limitTask",
       must_exceed_one},
      {"no core entry", json::array({Entry(2, TaskEnv::Address(0), 10, kUp)}), "limitTask",
       uplinks_empty},
      {"core without uplinks", json::array({Core(10, {})}), "limitTask", uplinks_empty},
      {"empty answer", json::array(), "main", "ERROR api Request For velmark/get_high_gb no data"},
      {"server refuses", nullptr, "main",
       "ERROR api Request For velmark/get_high_gb error: API请求失败: no kg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskEnv env(1);
    env.SetRateLimits(0, Uplinks(1000));
    if (c.data.is_null()) {
      env.central().SetAnswer(kPathGetHighGb, centralsim::Answer::Envelope(3, "no kg"));
    } else {
      env.AnswerData(kPathGetHighGb, c.data);
    }
    EXPECT_TRUE(env.Fire("QosLimit", env.Deadline(60s), 1));
    EXPECT_THAT(env.Log(c.log_name), Contains(c.line));
    EXPECT_EQ(env.Log("limitTask").back(),
              c.log_name == "main" ? "INFO SetQosLimit Task starting for kg-test" : c.line);
    EXPECT_EQ(env.Sessions(0), 0u);
    EXPECT_THAT(env.Alerts(), IsEmpty());
  }
}

// Both entries are valid and name different switches, so the sessions show which was used: none on
// switch 0, and switch 1 gets 10 Gb/s over three ports. The two entries are not merged or both
// served.
TEST_F(QosLimitTest, LaterValidCoreEntryWins) {
  env_.AnswerData(kPathGetHighGb, json::array({Core(20, kUp, 0), Core(10, kUp, 1)}));
  Run();
  EXPECT_EQ(env_.Sessions(0), 0u);
  EXPECT_EQ(Strf("%v", env_.RateLimits(1)), Strf("%v", Uplinks(kTenOverThree)));
}

// Which way a run goes from what the switch reports, with no lowering waiting:
// the answer is always high_gb 10 over three uplinks (3333333 each).
TEST_F(QosLimitTest, DecisionFromTheUplinkPortsOnly) {
  struct Case {
    const char* name;
    std::vector<QosIfLr> current;
    std::string decision_line;  // the line that tells the run's way
    bool written;
  } cases[] = {
      {"switch reports no rate limits",
       {},
       "ERROR SetQosLimit Task GetInterfacesQosLimit is empty kg-test",
       true},
      {"uplinks at target, other interfaces differ",
       {{"10GE1/0/9", 1},
        {"100GE1/0/1", kTenOverThree},
        {"100GE1/0/2", kTenOverThree},
        {"100GE1/0/3", kTenOverThree}},
       "INFO SetQosLimit Task no need to SetQosLimit Task for kg-test",
       false},
      {"one uplink missing",
       {{"100GE1/0/1", kTenOverThree}, {"100GE1/0/2", kTenOverThree}},
       "INFO SetQosLimit Task completed successfully for kg-test",
       true},
      // A non-uplink interface listed first with a higher CIR does not make a
      // raise of the uplinks wait.
      {"non-uplink first with a higher CIR",
       {{"10GE1/0/9", 9000000}, {"100GE1/0/1", 1000}, {"100GE1/0/2", 1000}, {"100GE1/0/3", 1000}},
       "INFO SetQosLimit Task completed successfully for kg-test",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskEnv env(1);
    env.AnswerData(kPathGetHighGb, json::array({Core(10)}));
    env.SetRateLimits(0, c.current);
    EXPECT_TRUE(env.Fire("QosLimit", env.Deadline(60s), 1));
    const auto lines = env.Log("limitTask");
    EXPECT_THAT(lines, Contains(c.decision_line));
    EXPECT_THAT(lines, Not(Contains(StartsWith("INFO SetQosLimit Task will running"))));
    EXPECT_EQ(env.Edits(0).size(), c.written ? 1u : 0u);
    for (const auto& lr : env.RateLimits(0)) {
      if (lr.if_name.starts_with("100GE")) {
        EXPECT_EQ(lr.cir, kTenOverThree) << lr.if_name;
      }
    }
  }
}

TEST_F(QosLimitTest, LoweringWaitsThenReReadsAndWrites) {
  env_.AnswerData(kPathGetHighGb, json::array({Core(10)}));
  // A non-uplink with a lower CIR listed first must not make the lowering immediate.
  env_.SetRateLimits(0, {{"10GE1/0/9", 5},
                         {"100GE1/0/1", 5000000},
                         {"100GE1/0/2", 5000000},
                         {"100GE1/0/3", kTenOverThree}});
  std::thread run = StartLowering(2);
  EXPECT_THAT(env_.Edits(0), IsEmpty());  // nothing written while the timer runs
  run.join();

  EXPECT_FALSE(Pending(env_.state()));
  EXPECT_EQ(env_.Sessions(0), 1u);  // the same session across the wait
  EXPECT_THAT(env_.Ops(0), ElementsAre("get-config", "get-config", "edit-config", "get-config",
                                       "close-session"));
  const auto lines = Lines();
  const std::vector<std::string> tail(lines.begin() + 6, lines.end());
  EXPECT_THAT(
      tail,
      ElementsAre(
          "INFO SetQosLimit Task will running after 2s",
          "INFO SetQosLimit Task Delay Timer expired, execute update qos limit on kg-test",
          "INFO SetQosLimit Task Delay Timer Start GetInterfacesQosLimit: name=10GE1/0/9 cir=5",
          "INFO SetQosLimit Task Delay Timer Start GetInterfacesQosLimit: name=100GE1/0/1 "
          "cir=5000000",
          "INFO SetQosLimit Task Delay Timer Start GetInterfacesQosLimit: name=100GE1/0/2 "
          "cir=5000000",
          "INFO SetQosLimit Task Delay Timer Start GetInterfacesQosLimit: name=100GE1/0/3 "
          "cir=3333333",
          "INFO SetQosLimit Task End GetInterfacesQosLimit: name=10GE1/0/9 cir=5",
          "INFO SetQosLimit Task End GetInterfacesQosLimit: name=100GE1/0/1 cir=3333333",
          "INFO SetQosLimit Task End GetInterfacesQosLimit: name=100GE1/0/2 cir=3333333",
          "INFO SetQosLimit Task End GetInterfacesQosLimit: name=100GE1/0/3 cir=3333333",
          "INFO SetQosLimit Task completed successfully for kg-test"));
}

TEST_F(QosLimitTest, LoweringNotWrittenWhenTheSwitchMatchesByThen) {
  env_.AnswerData(kPathGetHighGb, json::array({Core(10)}));
  env_.SetRateLimits(0, Uplinks(5000000));
  std::thread run = StartLowering(1);
  env_.SetRateLimits(0, Uplinks(kTenOverThree));  // someone else got there first
  run.join();
  EXPECT_EQ(Lines().back(),
            "INFO SetQosLimit Task Delay Timer no need to SetQosLimit Task for kg-test");
  EXPECT_THAT(env_.Edits(0), IsEmpty());
  EXPECT_FALSE(Pending(env_.state()));
}

TEST_F(QosLimitTest, SecondLoweringWhileOneWaitsIsSkipped) {
  env_.AnswerData(kPathGetHighGb, json::array({Core(10)}));
  env_.SetRateLimits(0, Uplinks(5000000));
  std::thread first = StartLowering(2);
  std::optional<Context> timer;
  {
    MutexLock hold(env_.state().lowering.mu);
    timer = env_.state().lowering.timer;
  }

  Run(1);
  EXPECT_EQ(
      Lines().back(),
      "WARN SetQosLimit Task skip create timer on kg-test, reason: exist a running delay timer");
  EXPECT_THAT(env_.Edits(0), IsEmpty());
  EXPECT_FALSE(timer->done());  // the waiting one is untouched
  EXPECT_TRUE(Pending(env_.state()));

  first.join();
  EXPECT_EQ(env_.Edits(0).size(), 1u);
  EXPECT_EQ(Strf("%v", env_.RateLimits(0)), Strf("%v", Uplinks(kTenOverThree)));
}

TEST_F(QosLimitTest, RaiseWrittenAtOnceWhileLoweringWaits) {
  env_.AnswerData(kPathGetHighGb, json::array({Core(10)}));
  env_.SetRateLimits(0, Uplinks(5000000));
  std::thread lowering = StartLowering(2);

  env_.AnswerData(kPathGetHighGb, json::array({Core(30)}));  // 10000000 per port
  Run(2);
  EXPECT_EQ(Strf("%v", env_.RateLimits(0)), Strf("%v", Uplinks(10000000)));
  EXPECT_TRUE(Pending(env_.state()));

  // When its timer fires, the lowering re-reads and writes its own target.
  lowering.join();
  EXPECT_EQ(env_.Edits(0).size(), 2u);
  EXPECT_EQ(Strf("%v", env_.RateLimits(0)), Strf("%v", Uplinks(kTenOverThree)));
}

TEST_F(QosLimitTest, DeadlineOrStopDuringTheWaitEmptiesTheSlotWithoutWriting) {
  struct Case {
    const char* name;
    bool stop_agent;                 // else the run's deadline passes
    std::vector<std::string> after;  // lines after "will running"
    int64_t delay = 600;
  } cases[] = {
      {"deadline", false, {}},
      {"agent stops",
       true,
       {"INFO SetQosLimit Task cancelled, delay update qos limit stop on kg-test"}},
      // A delay too long for the clock must still wait, not wrap round and fire at once.
      {"absurd delay", false, {}, INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskEnv env(1);
    env.AnswerData(kPathGetHighGb, json::array({Core(10)}));
    env.SetRateLimits(0, Uplinks(5000000));
    std::thread run([&] { env.Fire("QosLimit", env.Deadline(c.stop_agent ? 60s : 4s), c.delay); });
    ASSERT_TRUE(WaitUntil([&] { return Pending(env.state()); }));
    if (c.stop_agent) env.app().Cancel();
    run.join();

    EXPECT_FALSE(Pending(env.state()));
    EXPECT_THAT(env.Edits(0), IsEmpty());
    auto lines = env.Log("limitTask");
    auto wait = std::find(lines.begin(), lines.end(),
                          Strf("INFO SetQosLimit Task will running after %ds", c.delay));
    ASSERT_NE(wait, lines.end());
    EXPECT_EQ(std::vector<std::string>(wait + 1, lines.end()), c.after);
  }
}

TEST_F(QosLimitTest, FailedReReadEmptiesTheSlotSoTheNextLoweringWaitsAgain) {
  env_.AnswerData(kPathGetHighGb, json::array({Core(10)}));
  env_.SetRateLimits(0, Uplinks(5000000));
  std::thread run = StartLowering(1);
  env_.sw(0).AddFault(RpcErrorFault("get-config", "refused", 1));
  run.join();
  EXPECT_EQ(Lines().back(),
            "ERROR SetQosLimit Task GetInterfacesQosLimit kg-test failed: "
            "netconf error: application operation-failed: refused");
  EXPECT_FALSE(Pending(env_.state()));
  EXPECT_THAT(env_.Edits(0), IsEmpty());

  Run(1);
  EXPECT_THAT(
      Lines(),
      Contains("INFO SetQosLimit Task Delay Timer expired, execute update qos limit on kg-test"));
  EXPECT_EQ(Strf("%v", env_.RateLimits(0)), Strf("%v", Uplinks(kTenOverThree)));
}

// Session, write and read failures: the line each logs, and the alert that
// comes before it when there is one.
TEST_F(QosLimitTest, FailuresLogAndAlertBeforeTheirLine) {
  const std::string edit_refused =
      "EditConfig err: netconf error: application operation-failed: refused";
  struct Case {
    const char* name;
    bool dead_switch;
    std::vector<QosIfLr> current;
    std::vector<Fault> faults;
    bool fault_after_edit;  // the faults arm once the edit has been applied
    std::string line;       // last limitTask line (a prefix for the dial error)
    std::string alert;      // "" for none; a prefix
  } cases[] = {
      {"switch unreachable",
       true,
       {},
       {},
       false,
       "ERROR SetQosLimit Task init NetConf manager kg-test ip:127.0.0.250 failed: 拨号/握手失败: ",
       "Qos限速任务|kg-test|SetQosLimit Task Init Netconf|127.0.0.250|拨号/握手失败: "},
      {"first read fails",
       false,
       Uplinks(1000),
       {RpcErrorFault("get-config", "refused")},
       false,
       "ERROR SetQosLimit Task GetInterfacesQosLimit kg-test failed: netconf error: application "
       "operation-failed: refused",
       ""},
      {"immediate write fails",
       false,
       Uplinks(1000),
       {RpcErrorFault("edit-config", "refused")},
       false,
       "ERROR SetQosLimit Task Update qos limit task for kg-test failed: " + edit_refused,
       "Qos限速任务|kg-test|SetQosLimit Task Update Interface Qos|127.0.0.1|" + edit_refused},
      {"delayed write fails",
       false,
       Uplinks(5000000),
       {RpcErrorFault("edit-config", "refused")},
       false,
       "ERROR SetQosLimit Task Delay Timer Update qos limit task for kg-test failed: " +
           edit_refused,
       "Qos限速任务|kg-test|SetQosLimit Task Update Interface Qos|127.0.0.1|" + edit_refused},
      {"read-back fails",
       false,
       Uplinks(1000),
       {RpcErrorFault("get-config", "refused")},
       true,
       "ERROR SetQosLimit Task Ending GetInterfacesQosLimit kg-test failed: netconf error: "
       "application "
       "operation-failed: refused",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskEnv env(1);
    env.AnswerData(kPathGetHighGb,
                   json::array({Entry(
                       1, c.dead_switch ? TaskEnv::DeadAddress() : TaskEnv::Address(0), 10, kUp)}));
    env.SetRateLimits(0, c.current);
    std::atomic<bool> armed{false};
    if (c.fault_after_edit) {
      env.sw(0).SetChangeSink([&](const std::string&) {
        if (armed.exchange(true)) return;  // one call per changed entry; arm once
        for (const auto& f : c.faults) env.sw(0).AddFault(f);
      });
    } else {
      for (const auto& f : c.faults) env.sw(0).AddFault(f);
    }
    EXPECT_TRUE(env.Fire("QosLimit", env.Deadline(60s), 1));

    const auto lines = env.Log("limitTask");
    EXPECT_THAT(lines.back(), StartsWith(c.line));
    EXPECT_FALSE(Pending(env.state()));
    const auto alerts = env.Alerts();
    if (c.alert.empty()) {
      EXPECT_THAT(alerts, IsEmpty());
      continue;
    }
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_THAT(alerts[0], StartsWith(c.alert));
    EXPECT_EQ(env.central().alerts()[0].errcode, 0) << env.central().alerts()[0].errmsg;
    EXPECT_THAT(env.LogAtAlert(0, "limitTask"), Not(Contains(StartsWith(c.line))));
  }
}

// Through the task manager's wrapper: the body gets the manager's application
// context, so stopping the agent ends a waiting lowering.
TEST_F(QosLimitTest, AgentStopThroughTheTaskManagerEndsAWaitingLowering) {
  // 3333333 is below the 5000000 set next, so the run started by the manager has to wait.
  env_.AnswerData(kPathGetHighGb, json::array({Core(10)}));
  env_.SetRateLimits(0, Uplinks(5000000));
  TaskManager manager(Context::Background(), env_.cfg());
  // RunFiring is called directly below, so the hourly schedule plays no part. The delay of 600 is
  // far beyond the test's length, so the wait cannot end by the timer firing.
  Task entry{.enable = true,
             .task_name = "QosLimit",
             .cron_expression = "@every 1h",
             .task_delay = 600,
             .task_timeout = 30};
  std::thread wrapper([&] { manager.RunFiring(*FindTaskKind("QosLimit"), entry); });
  // The log is polled here instead of the slot, because the run belongs to the manager and not to
  // env_.task(). The empty check comes first, as back() on an empty vector is undefined.
  ASSERT_TRUE(WaitUntil([&] {
    return !env_.Log("limitTask").empty() &&
           env_.Log("limitTask").back() == "INFO SetQosLimit Task will running after 600s";
  }));
  // Stop is called only once the lowering is known to wait; earlier it could end the run before
  // that point, and the expected lines would differ.
  manager.Stop();
  wrapper.join();
  // Polled even after the join, so the test does not depend on the body having logged its last
  // line by the time RunFiring returns.
  EXPECT_TRUE(WaitUntil([&] {
    return env_.Log("limitTask").back() ==
           "INFO SetQosLimit Task cancelled, delay update qos limit stop on kg-test";
  }));
  // The stop leaves two traces: the wrapper reports it in "main", the body in "limitTask".
  EXPECT_THAT(env_.Log("main"), Contains("INFO executeQosLimit task cancelled from app killed"));
  EXPECT_THAT(env_.Edits(0), IsEmpty());
}

}  // namespace
}  // namespace qos
