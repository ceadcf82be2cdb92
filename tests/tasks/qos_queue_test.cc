// The DS-trust body against a simulated central server and switches over real
// HTTP and SSH on loopback: the difference it sees, the whole wanted list it
// writes, one session per switch, and which switch's result the run returns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/strf.h"
#include "support/task_env.h"
#include "switch-sim/faults.h"

namespace qos {
namespace {

using namespace std::chrono_literals;
using switchsim::Fault;
using switchsim::FaultKind;
using switchsim::RpcErrorFault;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TaskEnv;
using ::testing::UnorderedElementsAreArray;
using json = nlohmann::json;
using Wanted = std::vector<std::pair<std::string, std::string>>;

// Fires the QosQueue task in a TaskEnv and checks what reached the outside. Switch and Answer
// build the interface list the simulated central server hands out, while the env holds the tables
// and faults of the simulated switches. Answers, tables, faults and the session limit are set
// before Fire. After it returns, the tests read the queueTask log, the operations, sessions and
// edits per switch, and the alerts. EditEntries boils an edit payload down to short strings, so
// that content and order can be compared at once.
json Switch(const std::string& swip, const Wanted& interfaces) {
  // Starting from an explicit array makes a switch without interfaces send [] in the JSON. A
  // default-constructed json would stay null when nothing is pushed.
  json list = json::array();
  for (const auto& [name, ds] : interfaces) list.push_back({{"name", name}, {"ds", ds}});
  return {{"swip", swip},
          {"switch_name", "sw-" + swip},
          {"switch_type", "access"},
          {"interfaces", list}};
}

// The fixed group name is why the expected log lines and alerts below say kg-test. An empty vector
// gives an answer that is well formed but names no switch.
json Answer(const std::vector<json>& switches) {
  return {{"kg_group", "kg-test"}, {"switches", switches}};
}

// The DS trust entries of an edit payload, as "name=ds" in order.
std::vector<std::string> EditEntries(const std::string& config) {
  std::vector<std::string> out;
  // Each search starts one character past the previous hit, so every opening tag gives exactly one
  // entry, in payload order.
  for (size_t at = config.find("<qosIfTrustUp>"); at != std::string::npos;
       at = config.find("<qosIfTrustUp>", at + 1)) {
    // Returns the text of the first such element at or after the entry's start. The 2 stands for
    // the angle brackets: for ifName the value starts 8 characters after a. If no opening tag
    // follows, the result is "?", which shows up in a failed comparison instead of being lost.
    auto leaf = [&](const std::string& tag) {
      size_t a = config.find("<" + tag + ">", at), b = config.find("</" + tag + ">", at);
      return a == std::string::npos ? std::string("?")
                                    : config.substr(a + tag.size() + 2, b - a - tag.size() - 2);
    };
    out.push_back(leaf("ifName") + "=" + leaf("dsName"));
  }
  return out;
}

// The simulated switch is given no DS trusts, so its first read comes back empty. The task then
// logs one "is empty" line in place of a line per interface, and both wanted interfaces count as
// differing.
TEST(QosQueueTest, SwitchReportingNothingGetsTheWholeListInOneEdit) {
  TaskEnv env(1);
  env.AnswerData(kPathGetInterfaceDs,
                 Answer({Switch("127.0.0.1", {{"10GE1/0/1", "ds1"}, {"10GE1/0/2", "ds2"}})}));
  EXPECT_TRUE(env.Fire("QosQueue", env.Deadline(60s)));

  // ElementsAre fixes the complete log, so an extra, missing or reordered line fails here. The
  // other tests pick out single lines and rely on this one for the full sequence.
  EXPECT_THAT(env.Log("queueTask"),
              ElementsAre("INFO SetQosDsQueue Task starting for kg-test",
                          "INFO SetQosDsQueue Task Api Request For velmark/get_interface_ds "
                          "{KgGroup:kg-test Switches:[{Swip:127.0.0.1 "
                          "SwitchName:sw-127.0.0.1 SwitchType:access Interfaces:[{Name:10GE1/0/1 "
                          "Ds:ds1} {Name:10GE1/0/2 Ds:ds2}]}]}",
                          "INFO SetQosDsQueue Task Start GetInterfaceDsLevel is empty for kg-test",
                          "INFO SetQosDsQueue Task Update Qos Queue for kg-test (IP: 127.0.0.1) "
                          "differ interface with ds: "
                          "[{Name:10GE1/0/1 Ds:ds1} {Name:10GE1/0/2 Ds:ds2}]",
                          "INFO SetQosDsQueue Task End Get Interface Ds Level - Switch: 127.0.0.1, "
                          "Name: 10GE1/0/1, Ds: ds1",
                          "INFO SetQosDsQueue Task End Get Interface Ds Level - Switch: 127.0.0.1, "
                          "Name: 10GE1/0/2, Ds: ds2",
                          "INFO SetQosDsQueue Task ending for kg-test"));
  // The second get-config is the read after the write, and it is where the "End Get Interface Ds
  // Level" lines get their values. All four operations share the single session checked next.
  EXPECT_THAT(env.Ops(0), ElementsAre("get-config", "edit-config", "get-config", "close-session"));
  EXPECT_EQ(env.Sessions(0), 1u);
  // This has to be a fatal assertion, since the next line indexes the first edit.
  ASSERT_EQ(env.Edits(0).size(), 1u);
  EXPECT_THAT(EditEntries(env.Edits(0)[0]), ElementsAre("10GE1/0/1=ds1", "10GE1/0/2=ds2"));
  EXPECT_THAT(env.Alerts(), IsEmpty());
  const auto request = env.central().RequestsTo(kPathGetInterfaceDs);
  // Exactly one request is expected, so asking the server twice in a firing would fail here. The
  // body carries only the group name.
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(request[0].body, R"({"kg_group":"kg-test"})");
}

// What one switch carries against what the server wants: whether an edit is
// sent and what it holds (always the whole wanted list, without empty ds).
TEST(QosQueueTest, WritesTheWholeWantedListOnlyWhenSomethingDiffers) {
  // The log names only the interfaces that differ, while the edit repeats the full list. In "one
  // differs" only 10GE1/0/2 is off, so the decision line shows that one, yet the edit holds all
  // three in the server's order. 10GE1/0/9 is held by the switch but not wanted, and it appears in
  // neither.
  struct Case {
    const char* name;
    Wanted wanted;
    // Must hold at least one entry in every case, because the loop reads current[0] for the
    // expected "Start Get" line. The empty table is covered by the test above.
    std::vector<InterfaceDs> current;
    std::vector<std::string> edit;  // empty: no edit
    std::string decision_line;
  } cases[] = {
      {"all match, unlisted interfaces carry other domains",
       {{"10GE1/0/1", "ds1"}, {"10GE1/0/2", "ds2"}},
       {{"10GE1/0/9", "other"}, {"10GE1/0/2", "ds2"}, {"10GE1/0/1", "ds1"}},
       {},
       "INFO SetQosDsQueue Task No need to set Qos Queue for kg-test (IP: 127.0.0.1)"},
      {"one differs",
       {{"10GE1/0/1", "ds1"}, {"10GE1/0/2", "ds2"}, {"10GE1/0/3", "ds3"}},
       {{"10GE1/0/1", "ds1"}, {"10GE1/0/2", "old"}, {"10GE1/0/3", "ds3"}, {"10GE1/0/9", "other"}},
       {"10GE1/0/1=ds1", "10GE1/0/2=ds2", "10GE1/0/3=ds3"},
       "INFO SetQosDsQueue Task Update Qos Queue for kg-test (IP: 127.0.0.1) differ interface with "
       "ds: "
       "[{Name:10GE1/0/2 Ds:ds2}]"},
      {"listed interface absent from the switch",
       {{"10GE1/0/1", "ds1"}, {"10GE1/0/2", "ds2"}},
       {{"10GE1/0/1", "ds1"}},
       {"10GE1/0/1=ds1", "10GE1/0/2=ds2"},
       "INFO SetQosDsQueue Task Update Qos Queue for kg-test (IP: 127.0.0.1) differ interface with "
       "ds: "
       "[{Name:10GE1/0/2 Ds:ds2}]"},
      {"empty ds alone causes no write",
       {{"10GE1/0/1", "ds1"}, {"10GE1/0/2", ""}},
       {{"10GE1/0/1", "ds1"}, {"10GE1/0/2", "something"}},
       {},
       "INFO SetQosDsQueue Task No need to set Qos Queue for kg-test (IP: 127.0.0.1)"},
      {"empty ds left out of a write",
       {{"10GE1/0/1", "ds1"}, {"10GE1/0/2", ""}},
       {{"10GE1/0/1", "old"}, {"10GE1/0/2", "something"}},
       {"10GE1/0/1=ds1"},
       "INFO SetQosDsQueue Task Update Qos Queue for kg-test (IP: 127.0.0.1) differ interface with "
       "ds: "
       "[{Name:10GE1/0/1 Ds:ds1}]"},
      {"domain names differing in case",
       {{"10GE1/0/1", "DS1"}},
       {{"10GE1/0/1", "ds1"}},
       {"10GE1/0/1=DS1"},
       "INFO SetQosDsQueue Task Update Qos Queue for kg-test (IP: 127.0.0.1) differ interface with "
       "ds: "
       "[{Name:10GE1/0/1 Ds:DS1}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment per case keeps the log lines and edits of one case from satisfying the
    // checks of the next.
    TaskEnv env(1);
    env.AnswerData(kPathGetInterfaceDs, Answer({Switch("127.0.0.1", c.wanted)}));
    env.SetDsTrusts(0, c.current);
    EXPECT_TRUE(env.Fire("QosQueue", env.Deadline(60s)));

    const auto lines = env.Log("queueTask");
    EXPECT_THAT(lines, Contains(c.decision_line));
    EXPECT_THAT(
        lines,
        Contains(
            "INFO SetQosDsQueue Task Start Get Interface Ds Level - Switch: 127.0.0.1, Name: " +
            c.current[0].if_name + ", Ds: " + c.current[0].ds_name));
    const auto edits = env.Edits(0);
    // An empty expectation means that no edit was sent at all, which is stricter than an edit
    // without entries.
    if (c.edit.empty()) {
      EXPECT_THAT(edits, IsEmpty());
      continue;
    }
    // A failure here leaves the whole test function, so the remaining cases do not run. It
    // protects the index on the next line.
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(EditEntries(edits[0]), c.edit);
  }
}

// The switch with nothing wanted comes first on purpose: the session on the second one shows that
// skipping a switch does not end the run.
TEST(QosQueueTest, SwitchWithoutInterfacesGetsNoSession) {
  TaskEnv env(2);
  env.AnswerData(kPathGetInterfaceDs,
                 Answer({Switch("127.0.0.1", {}), Switch("127.0.0.2", {{"10GE1/0/1", "ds1"}})}));
  EXPECT_TRUE(env.Fire("QosQueue", env.Deadline(60s)));
  EXPECT_THAT(env.Log("queueTask"),
              Contains("INFO SetQosDsQueue Task no need set qos for 127.0.0.1"));
  EXPECT_EQ(env.Sessions(0), 0u);
  EXPECT_EQ(env.Sessions(1), 1u);
}

// The run's result is the last processed switch's: an earlier failure is
// forgotten, a last one returned. Failures alert before their line.
TEST(QosQueueTest, ResultOfTheLastSwitchAndFailuresPerSwitch) {
  const std::string dead = TaskEnv::DeadAddress();
  // Ends where the transport's own error text begins. That part is left open, so it is matched
  // with StartsWith.
  const std::string dead_line =
      "ERROR SetQosDsQueue Task Init NetConf Manager for kg-test (IP: " + dead +
      ") failed: 拨号/握手失败: ";
  // The text both RPC faults come back as. A failed read returns it bare, while a failed write
  // puts "EditConfig err: " in front, which is how the last two cases tell the steps apart.
  const std::string refused = "netconf error: application operation-failed: refused";
  // The first two cases use the same two switches in opposite order. Both log and alert the same
  // failure, but only the one with the dead address last returns an error. The failing first read
  // is the one case that logs an error and raises no alert.
  struct Case {
    const char* name;
    std::vector<std::string> swips;  // each wants 10GE1/0/1=ds1
    std::vector<Fault> faults;       // on 127.0.0.1
    std::string error;               // prefix of the returned error; "" for none
    std::string line;                // prefix of a queueTask line
    std::string alert;               // prefix of the one alert; "" for none
  } cases[] = {
      {"unreachable first, fine second",
       {dead, "127.0.0.1"},
       {},
       "",
       dead_line,
       "Qos队列任务|kg-test|SetQosDsQueue Task Init NetConf|" + dead + "|拨号/握手失败: "},
      {"fine first, unreachable second",
       {"127.0.0.1", dead},
       {},
       "拨号/握手失败: ",
       dead_line,
       "Qos队列任务|kg-test|SetQosDsQueue Task Init NetConf|" + dead + "|拨号/握手失败: "},
      {"first read fails",
       {"127.0.0.1"},
       {RpcErrorFault("get-config", "refused")},
       refused,
       "ERROR SetQosDsQueue Task Start GetInterfaceDsLevel for kg-test (IP: 127.0.0.1) failed: " +
           refused,
       ""},
      {"write fails",
       {"127.0.0.1"},
       {RpcErrorFault("edit-config", "refused")},
       "EditConfig err: " + refused,
       "ERROR SetQosDsQueue Task Update Qos Queue for kg-test (IP: 127.0.0.1) failed: EditConfig "
       "err: " +
           refused,
       "Qos队列任务|kg-test|SetQosDsQueue Task Update Qos Queue|127.0.0.1|EditConfig err: " +
           refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskEnv env(1);
    std::vector<json> switches;
    // The simulated switch holds no trusts, so a single wanted interface is enough to make a write
    // due and let the edit-config fault strike.
    for (const auto& ip : c.swips) switches.push_back(Switch(ip, {{"10GE1/0/1", "ds1"}}));
    env.AnswerData(kPathGetInterfaceDs, Answer(switches));
    // Faults go to simulated switch 0, which is 127.0.0.1. The dead address has no simulator
    // behind it that could be given one.
    for (const auto& f : c.faults) env.sw(0).AddFault(f);

    const Result<void> result = env.Fire("QosQueue", env.Deadline(60s));
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().text();
    } else {
      // Fatal, because error() is read on the next line and a successful result has none to show.
      ASSERT_FALSE(result);
      EXPECT_THAT(result.error().text(), StartsWith(c.error));
    }
    const auto lines = env.Log("queueTask");
    EXPECT_THAT(lines, Contains(StartsWith(c.line)));
    // The closing line is written even when the run returns an error, so it says nothing about
    // success.
    EXPECT_EQ(lines.back(), "INFO SetQosDsQueue Task ending for kg-test");
    const auto alerts = env.Alerts();
    if (c.alert.empty()) {
      EXPECT_THAT(alerts, IsEmpty());
      continue;
    }
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_THAT(alerts[0], StartsWith(c.alert));
    // LogAtAlert gives the log as it stood when alert 0 was raised. The failure line is in the
    // final log but must not be in that one, which proves the order of the two.
    EXPECT_THAT(env.LogAtAlert(0, "queueTask"), Not(Contains(StartsWith(c.line))));
  }
}

// Fire reports success although nothing was done, so the error line in the log is the only trace
// these cases check for.
TEST(QosQueueTest, ServerFailuresEndTheRunWithoutError) {
  struct Case {
    const char* name;
    // A whole envelope with its code and message, set through SetAnswer, because the refused case
    // needs a code other than 0.
    centralsim::Answer answer;
    std::string line;
  } cases[] = {
      {"refused", centralsim::Answer::Envelope(3, "no kg"),
       "ERROR Api Request For velmark/get_interface_ds error: API请求失败: no kg"},
      {"no switches", centralsim::Answer::Envelope(0, "success", Answer({})),
       "ERROR api Request For velmark/get_interface_ds no data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskEnv env(1);
    env.central().SetAnswer(kPathGetInterfaceDs, c.answer);
    EXPECT_TRUE(env.Fire("QosQueue", env.Deadline(60s)));
    // The error line has to be the last one. That also shows the run stopped there, without the
    // "Task ending" line that failures on a switch still lead to.
    EXPECT_EQ(env.Log("queueTask").back(), c.line);
    EXPECT_EQ(env.Sessions(0), 0u);
  }
}

// The deadline is looked at once, before the switches: a run whose deadline
// passes on the second of three switches still handles the third.
// The read still waiting at the deadline is abandoned with its session, no
// later switch is dialled or written, and neither is told as a failure (the
// firing's wrapper tells the time-out).
TEST(QosQueueTest, DeadlinePassingMidwayWritesNoFurtherSwitch) {
  TaskEnv env(3);
  std::vector<json> switches;
  for (int i = 0; i < 3; ++i)
    switches.push_back(Switch(TaskEnv::Address(i), {{"10GE1/0/1", "ds1"}}));
  env.AnswerData(kPathGetInterfaceDs, Answer(switches));
  // The 3 s delay on the second switch's first read outlasts the 2 s deadline, so the deadline
  // always passes while that read is waiting. The first switch has to finish within those 2 s.
  env.sw(1).AddFault(
      Fault{.kind = FaultKind::kDelay, .operations = {"get-config"}, .delay = 3s, .times = 1});

  // Kept in a variable so that it can be asked afterwards whether the run failed because of the
  // deadline and not for some other reason.
  const Context deadline = env.Deadline(2s);
  EXPECT_FALSE(env.Fire("QosQueue", deadline));
  EXPECT_TRUE(deadline.deadline_exceeded());
  EXPECT_EQ(Strf("%v", env.DsTrusts(0)), "[{10GE1/0/1 ds1}]");
  // No edit-config and no close-session: the session is dropped in the middle of its read.
  EXPECT_THAT(env.Ops(1), ElementsAre("get-config"));
  EXPECT_EQ(env.Sessions(2), 0u);
  // Neither table was filled beforehand, so an empty one proves that nothing was written.
  for (int i : {1, 2}) EXPECT_THAT(env.DsTrusts(i), IsEmpty()) << i;
  EXPECT_THAT(env.Alerts(), IsEmpty());
  for (const char* name : {"main", "queueTask"})
    EXPECT_THAT(env.Log(name), Not(Contains(StartsWith("ERROR")))) << name;
}

// With several sessions at once every switch gets the step it gets one after
// another: the same lines in its own order, the same writes, one session; the
// run's result is still the last switch's in the server's order, although the
// first switch, slow to answer, ends last.
TEST(QosQueueTest, ParallelSessionsKeepEachSwitchsStepAndTheLastSwitchsResult) {
  // The five switches play different parts: 0 answers its first read late, 1 and 3 are plain, 2
  // wants nothing, and 4 refuses the write. As 4 is last in the server's order, its error has to
  // be the run's result even though 0 finishes after it in the parallel run.
  constexpr int kSwitches = 5;
  struct Outcome {
    std::string result;
    std::vector<std::string> log, alerts;
  };
  // Builds the same scene each time, with only the session limit differing, so any difference
  // between two outcomes comes from running in parallel. Results are copied into the Outcome
  // because the environment ends with the call.
  auto fire = [&](int parallel) -> Outcome {
    TaskEnv env(kSwitches);
    env.cfg().netconf_user_config.max_parallel_sessions = parallel;
    std::vector<json> switches;
    for (int i = 0; i < kSwitches; ++i) {
      // With ds0 on the first interface and nothing on the second, one wanted entry differs and
      // one is absent, so the write carries both.
      env.SetDsTrusts(i, {{"10GE1/0/1", "ds0"}});
      switches.push_back(
          Switch(TaskEnv::Address(i),
                 i == 2 ? Wanted{} : Wanted{{"10GE1/0/1", "ds1"}, {"10GE1/0/2", "ds2"}}));
    }
    env.AnswerData(kPathGetInterfaceDs, Answer(switches));
    env.sw(0).AddFault(Fault{
        .kind = FaultKind::kDelay, .operations = {"get-config"}, .delay = 1500ms, .times = 1});
    env.sw(4).AddFault(RpcErrorFault("edit-config", "refused"));

    const Result<void> result = env.Fire("QosQueue", env.Deadline(60s));
    for (int i = 0; i < kSwitches; ++i) {
      SCOPED_TRACE(TaskEnv::Address(i));
      EXPECT_EQ(env.Sessions(i), i == 2 ? 0u : 1u);
      if (i == 2) continue;
      // A refused write goes straight to closing the session. The read after the write happens
      // only when the write succeeded.
      if (i == 4)
        EXPECT_THAT(env.Ops(i), ElementsAre("get-config", "edit-config", "close-session"));
      else
        EXPECT_THAT(env.Ops(i),
                    ElementsAre("get-config", "edit-config", "get-config", "close-session"));
      const auto edits = env.Edits(i);
      // ASSERT_EQ would not compile here, since it returns void and this lambda returns an
      // Outcome. The check on empty() guards the index instead.
      EXPECT_EQ(edits.size(), 1u);
      if (!edits.empty()) {
        EXPECT_THAT(EditEntries(edits[0]), ElementsAre("10GE1/0/1=ds1", "10GE1/0/2=ds2"));
      }
    }
    return Outcome{!result ? result.error().text() : "", env.Log("queueTask"), env.Alerts()};
  };
  // The run with one session at a time is the reference that the parallel run is compared with.
  const Outcome one = fire(1), three = fire(3);

  EXPECT_THAT(three.result, StartsWith("EditConfig err: "));
  EXPECT_EQ(three.result, one.result);
  EXPECT_EQ(three.alerts, one.alerts);
  // Each switch's lines (the server's answer, naming them all, aside).
  auto lines_of = [](const std::vector<std::string>& log, const std::string& swip) {
    std::vector<std::string> out;
    for (const auto& line : log)
      if (line.find(swip + ")") != std::string::npos ||
          line.find("Switch: " + swip + ",") != std::string::npos || line.ends_with(" " + swip))
        out.push_back(line);
    return out;
  };
  for (int i = 0; i < kSwitches; ++i) {
    SCOPED_TRACE(TaskEnv::Address(i));
    EXPECT_THAT(lines_of(three.log, TaskEnv::Address(i)),
                ElementsAreArray(lines_of(one.log, TaskEnv::Address(i))));
  }
  // Lines of different switches may interleave freely, so the full logs are compared without
  // order. The order within a switch was checked above, and the first and last lines are checked
  // next.
  EXPECT_THAT(three.log, UnorderedElementsAreArray(one.log));
  EXPECT_EQ(three.log.front(), one.log.front());
  EXPECT_EQ(three.log.back(), one.log.back());
  // The sessions did overlap: the second switch was done before the slow
  // first one had read its table.
  auto first_at = [](const std::vector<std::string>& log, const std::string& needle) {
    return std::find_if(log.begin(), log.end(),
                        [&](const std::string& l) { return l.find(needle) != std::string::npos; }) -
           log.begin();
  };
  EXPECT_LT(first_at(three.log, "End Get Interface Ds Level - Switch: 127.0.0.2,"),
            first_at(three.log, "Start Get Interface Ds Level - Switch: 127.0.0.1,"));
}

}  // namespace
}  // namespace qos
