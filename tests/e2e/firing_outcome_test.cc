// What a firing met decides its outcome everywhere it is told: the firing
// counter's result label, the last-success time, and `qos-agent run`'s exit
// status and line. A body that logs, alerts and reports a failure but returns
// success (as the main log wants) is still a failed firing.
//
// Each task × (clean, switch refused, server error, one step failed), once
// in-process under the real exporter, once through the built binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <functional>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/metrics_hooks.h"
#include "metrics/exporter.h"
#include "support/prom_text.h"
#include "support/subprocess.h"
#include "support/task_env.h"
#include "support/temp_root.h"
#include "switch-sim/faults.h"
#include "switch-sim/tables.h"
#include "tasks/task_manager.h"

namespace qos::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kAgent = std::string(QOS_BINARY_DIR) + "/qos-agent";
const std::vector<std::string> kUplinks = {"100GE1/0/1", "100GE1/0/2"};

// Where a case points the task: the switch the server names.
std::string Target(bool refused) { return refused ? TaskEnv::DeadAddress() : TaskEnv::Address(0); }

// The server's answers and the switch's tables for a firing that changes
// something on `swip` (or, for the collector, reports what it holds).
void Answer(TaskEnv& env, const std::string& task, const std::string& swip) {
  // Both tasks ask the same path, so one arrangement serves them. The rate limits, product version
  // and ARP entry go to simulated switch 0 even when swip is the dead address; then they go
  // unread, because the task is pointed elsewhere.
  if (task == "QosLimit" || task == "QosCollector") {
    env.AnswerData(kPathGetHighGb, json::array({{{"kg_group", kTestKgGroup},
                                                 {"switch_name", "core-1"},
                                                 {"switch_type", 1},
                                                 {"switch_IP", swip},
                                                 {"high_gb", 20},
                                                 {"uplink_ports", kUplinks}}}));
    env.SetRateLimits(0, {{kUplinks[0], 1000}, {kUplinks[1], 1000}});
    auto& ds = env.sw(0).datastore();
    switchsim::SetProductVer(ds, "V200R019C10SPC800");
    // ASSERT_TRUE needs a function that returns void and leaves just that function: after a failed
    // write the calling test still goes on to fire the task, with the failure already recorded.
    ASSERT_TRUE(
        switchsim::WriteTable(ds, switchsim::kArpPath,
                              std::vector<switchsim::ArpEntry>{{.ip_addr = "8.8.8.1",
                                                                .mac_addr = "00e0-fc00-0001",
                                                                .style_type = "dynamic",
                                                                .if_name = "Vlanif100",
                                                                .slot_id = "1",
                                                                .work_if_name = "GE1/0/1"}})
            .has_value());
  } else if (task == "QosQueue") {
    env.AnswerData(
        kPathGetInterfaceDs,
        {{"kg_group", kTestKgGroup},
         {"switches",
          {{{"swip", swip}, {"interfaces", {{{"name", "10GE1/0/1"}, {"ds", "ds2"}}}}}}}});
  } else if (task == "QosAclIpGroup") {
    env.AnswerData(kPathGetBusinessBurstIp, {{"kg_group", kTestKgGroup},
                                             {"switch_name", "core-1"},
                                             {"switch_type", 1},
                                             {"switch_IP", swip},
                                             {"ip", {"10.0.0.1"}},
                                             {"ipv6", json::array()}});
  } else {
    env.AnswerData(
        kPathGetUplinkPortBurstStatus,
        {{"kg_group", kTestKgGroup},
         {"switch_name", "core-1"},
         {"switch_type", 1},
         {"switch_IP", swip},
         {"ports",
          json::array({{{"uplink_port", kUplinks[0]}, {"status", "2"}, {"bandwidth", 10}}})}});
  }
}

// Must name the same path that Answer fills for the task: Arrange uses it to put an error over
// that answer, and on another path the task would still get its good data. As in Answer, a name
// not listed falls through to the uplink port path.
const char* PathOf(const std::string& task) {
  if (task == "QosLimit" || task == "QosCollector") return kPathGetHighGb;
  if (task == "QosQueue") return kPathGetInterfaceDs;
  if (task == "QosAclIpGroup") return kPathGetBusinessBurstIp;
  return kPathGetUplinkPortBurstStatus;
}

// CaseName uses the value as an index, so the order here and the order of its names go together.
enum class Kind { kClean, kSwitchRefused, kServerError, kStepFailed };

void Arrange(TaskEnv& env, const std::string& task, Kind kind) {
  // The good answer goes in first for each kind, and a failing kind then spoils one thing. A
  // refused switch needs no more than the address; a server error must be set after this call,
  // since both write to the same path.
  Answer(env, task, Target(kind == Kind::kSwitchRefused));
  if (kind == Kind::kServerError)
    env.central().SetAnswer(PathOf(task), centralsim::Answer::Envelope(3, "no kg"));
  if (kind != Kind::kStepFailed) return;
  if (task == "QosCollector") {
    // The collector writes nothing: its one effect, the report, is refused.
    env.central().SetAnswer(kPathReportSwitchInterfaceInfo,
                            centralsim::Answer::Envelope(5, "database down"));
    return;
  }
  // Just the write is refused. Reads still work, so the firing can get past connecting and reading
  // before it fails, unlike with the refused switch. Switch 0 is the right one, because the server
  // names its address for this kind.
  switchsim::Fault refuse;
  refuse.kind = switchsim::FaultKind::kRpcError;
  refuse.operations = {"edit-config"};
  refuse.error.message = "qos profile is locked";
  env.sw(0).AddFault(refuse);
}

struct Case {
  const char* task;
  Kind kind;
  const char* result;      // qos_task_firings_total's label
  int exit;                // qos-agent run
  const char* run_stderr;  // its line
};

// A failed row ends in one of two lines: a count with the task's own log, or an error with the
// main log. Which one depends on the task as well as the fault: QosLimit and QosCollector give the
// count for all three faults, QosGlobalPolicy the main log for all three, QosQueue the count just
// for the server error, and QosAclIpGroup the main log just for the refused switch. The exit
// status is 1 either way.
const Case kCases[] = {
    {"QosLimit", Kind::kClean, "ok", 0, ""},
    {"QosLimit", Kind::kSwitchRefused, "error", 1,
     "run QosLimit: finished with 1 failure (see the limitTask log)\n"},
    {"QosLimit", Kind::kServerError, "error", 1,
     "run QosLimit: finished with 1 failure (see the limitTask log)\n"},
    {"QosLimit", Kind::kStepFailed, "error", 1,
     "run QosLimit: finished with 1 failure (see the limitTask log)\n"},
    {"QosQueue", Kind::kClean, "ok", 0, ""},
    {"QosQueue", Kind::kSwitchRefused, "error", 1,
     "run QosQueue: finished with error (see the main log)\n"},
    {"QosQueue", Kind::kServerError, "error", 1,
     "run QosQueue: finished with 1 failure (see the queueTask log)\n"},
    {"QosQueue", Kind::kStepFailed, "error", 1,
     "run QosQueue: finished with error (see the main log)\n"},
    {"QosCollector", Kind::kClean, "ok", 0, ""},
    {"QosCollector", Kind::kSwitchRefused, "error", 1,
     "run QosCollector: finished with 1 failure (see the collectorTask log)\n"},
    {"QosCollector", Kind::kServerError, "error", 1,
     "run QosCollector: finished with 1 failure (see the collectorTask log)\n"},
    {"QosCollector", Kind::kStepFailed, "error", 1,
     "run QosCollector: finished with 1 failure (see the collectorTask log)\n"},
    {"QosAclIpGroup", Kind::kClean, "ok", 0, ""},
    {"QosAclIpGroup", Kind::kSwitchRefused, "error", 1,
     "run QosAclIpGroup: finished with error (see the main log)\n"},
    {"QosAclIpGroup", Kind::kServerError, "error", 1,
     "run QosAclIpGroup: finished with 1 failure (see the setQosBurstIp log)\n"},
    {"QosAclIpGroup", Kind::kStepFailed, "error", 1,
     "run QosAclIpGroup: finished with 1 failure (see the setQosBurstIp log)\n"},
    {"QosGlobalPolicy", Kind::kClean, "ok", 0, ""},
    {"QosGlobalPolicy", Kind::kSwitchRefused, "error", 1,
     "run QosGlobalPolicy: finished with error (see the main log)\n"},
    {"QosGlobalPolicy", Kind::kServerError, "error", 1,
     "run QosGlobalPolicy: finished with error (see the main log)\n"},
    {"QosGlobalPolicy", Kind::kStepFailed, "error", 1,
     "run QosGlobalPolicy: finished with error (see the main log)\n"},
};

std::string CaseName(const Case& c) {
  static const char* const kKinds[] = {"clean", "switch refused", "server error",
                                       "one step failed"};
  return std::string(c.task) + ", " + kKinds[static_cast<int>(c.kind)];
}

TEST(FiringOutcome, MetricsCountWhatTheFiringMet) {
  metrics::Exporter exporter(
      {.listen = "",
       .tasks = {"QosLimit", "QosQueue", "QosCollector", "QosAclIpGroup", "QosGlobalPolicy"},
       .central_url = "",
       .central_paths = {},
       .robot_url = ""});
  metrics::Install(&exporter);
  auto samples = [&] {
    return ParsePromText(prometheus::TextSerializer().Serialize(exporter.registry()->Collect()));
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(CaseName(c));
    TaskEnv env(1);
    Arrange(env, c.task, c.kind);
    // A task without a success so far has no such series and reads as 0, so its first clean firing
    // passes as a rise from 0.
    auto last_success = [&] {
      auto m = Matching(samples(), "qos_task_last_success_timestamp_seconds", {{"task", c.task}});
      return m.empty() ? 0.0 : m[0].value;
    };
    // Despite its name this counts firings under the row's own label. One exporter serves all
    // rows, so counts carry over: QosLimit's three failing rows see 0, 1 and 2 before, and expect
    // 1, 2 and 3 after.
    const double before_ok =
        Sum(samples(), "qos_task_firings_total", {{"task", c.task}, {"result", c.result}});
    const double before_success = last_success();
    // The clean row comes first for each task, so its three failing rows each wait here. Were the
    // stamp in whole seconds, a failed firing that moved it within the same second would otherwise
    // leave it looking untouched.
    if (before_success > 0) std::this_thread::sleep_for(1100ms);  // a later stamp, if it moves

    TaskManager manager(env.app(), env.cfg());
    // Fires at once, without a scheduler, so the cron expression is not waited for. The lookup
    // result is dereferenced, so each name in kCases must be one that FindTaskKind finds.
    const FiringEnd end = manager.RunFiring(
        *FindTaskKind(c.task),
        Task{
            .enable = true, .task_name = c.task, .cron_expression = "@hourly", .task_timeout = 20});

    EXPECT_EQ(end.outcome == FiringOutcome::kOk, std::string(c.result) == "ok");
    EXPECT_EQ(Sum(samples(), "qos_task_firings_total", {{"task", c.task}, {"result", c.result}}),
              before_ok + 1);
    if (std::string(c.result) == "ok")
      EXPECT_GT(last_success(), before_success);
    else
      EXPECT_EQ(last_success(), before_success) << "a failed firing moved the last success";
  }
  // The exporter is a local, so the hooks must let go of it before it is destroyed. The loop body
  // uses EXPECT, not ASSERT, so a failed check does not return past this line.
  metrics::Install(nullptr);
}

TEST(FiringOutcome, RunExitsOneAndNamesWhatFailed) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(CaseName(c));
    TaskEnv env(1);
    Arrange(env, c.task, c.kind);
    AgentRoot root;
    root.WriteConfig(env.AgentConfig(std::string("  - {enable: true, task: ") + c.task +
                                     ", cronExpression: '@hourly', taskTimeout: 20}\n"));
    Subprocess agent(kAgent, {"run", c.task}, root.Bin());
    // The 60 s exceed the task's own timeout of 20, which leaves the agent room to end a hung
    // firing itself. Standard error is compared after the exit, when it is complete.
    EXPECT_EQ(ExitCode(agent.Wait(60s)), c.exit) << root.MainLog();
    EXPECT_EQ(agent.Stderr(), c.run_stderr);
  }
}

}  // namespace
}  // namespace qos::testing
