// The built agent against the simulators: every task enabled for several
// firings, then SIGTERM; and a hanging switch that trips a firing's deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/records.h"
#include "support/subprocess.h"
#include "support/task_env.h"
#include "support/temp_root.h"
#include "switch-sim/faults.h"
#include "switch-sim/tables.h"

namespace qos::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The rfind with position 0 matches only at the start of a message, so an INFO line that merely
// quotes the word ERROR is not collected.
std::vector<std::string> Errors(const std::string& log_text) {
  std::vector<std::string> out;
  for (auto& m : LogMessages(log_text))
    if (m.rfind("ERROR ", 0) == 0) out.push_back(m);
  return out;
}

// The comparison is on the whole message, level included: "TaskManager stopped" without its "INFO
// " would not be found.
bool Has(const std::vector<std::string>& lines, const std::string& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

TEST(FullAgent, EveryTaskConvergesAndSigtermStopsCleanly) {
  TaskEnv env(3);  // core 127.0.0.1, access 127.0.0.2 and 127.0.0.3
  const std::string core = TaskEnv::Address(0);
  // The figures fit together with the later checks: high_gb is 20 over two uplink ports, the
  // limits seeded below are 5000000, and converged waits for 10000000 on both.
  env.AnswerData(
      kPathGetHighGb,
      json::array(
          {{{"switch_name", "core-1"},
            {"switch_type", 1},
            {"switch_IP", core},
            {"high_gb", 20},
            {"uplink_ports", {"100GE1/0/1", "100GE1/0/2"}}},
           {{"switch_name", "access-1"}, {"switch_type", 2}, {"switch_IP", TaskEnv::Address(1)}},
           {{"switch_name", "access-2"}, {"switch_type", 2}, {"switch_IP", TaskEnv::Address(2)}}}));
  env.AnswerData(kPathGetInterfaceDs,
                 {{"kg_group", kTestKgGroup},
                  {"switches",
                   {{{"swip", core}, {"interfaces", {{{"name", "100GE1/0/1"}, {"ds", "ds-gold"}}}}},
                    {{"swip", TaskEnv::Address(2)},
                     {"interfaces", {{{"name", "10GE1/0/3"}, {"ds", "ds-gold"}}}}}}}});
  env.AnswerData(kPathGetBusinessBurstIp, {{"kg_group", kTestKgGroup},
                                           {"switch_IP", core},
                                           {"ip", {"203.0.113.10"}},
                                           {"ipv6", {"2001:db8::10"}}});
  // This port is not among the two seeded limits, so it is what can bring the list to the three
  // entries converged asks for.
  env.AnswerData(
      kPathGetUplinkPortBurstStatus,
      {{"kg_group", kTestKgGroup},
       {"switch_IP", core},
       {"ports", {{{"uplink_port", "100GE1/0/3"}, {"status", "2"}, {"bandwidth", 25}}}}});
  env.SetRateLimits(0, {{"100GE1/0/1", 5000000}, {"100GE1/0/2", 5000000}});
  // The first host sits on a physical port of the core. The second was learnt on Eth-Trunk1, so
  // the core's table alone cannot name its access port; that has to come from the MAC tables
  // seeded next.
  ASSERT_TRUE(switchsim::WriteTable(
      env.sw(0).datastore(), switchsim::kArpPath,
      std::vector<ArpTable>{
          {"8.8.4.10", "00e0-fc00-0a01", "dynamic", "Vlanif10", "1", "10GE1/0/5"},
          {"8.8.4.11", "00e0-fc00-0a02", "dynamic", "Vlanif10", "1", "Eth-Trunk1"}}));
  for (int i : {1, 2})
    ASSERT_TRUE(switchsim::WriteTable(
        env.sw(i).datastore(), switchsim::kMacPath,
        std::vector<MacAddressTable>{
            {"1", "10", "00e0-fc00-0a02", "dynamic", i == 1 ? "10GE1/0/7" : "Eth-Trunk3", "0"}}));
  // The second access switch refuses DS trust edits: the one expected alert.
  env.sw(2).AddFault(switchsim::RpcErrorFault("edit-config", "qos profile is locked"));

  AgentRoot root;
  // Cron expressions have six fields, seconds first, so these tasks fire every two seconds. A
  // taskTimeout of 20 leaves normal firings ample time, as no switch hangs in this test.
  root.WriteConfig(env.AgentConfig(
      "  - {enable: true, task: QosLimit, cronExpression: '*/2 * * * * *', taskDelay: 5, taskTimeout: 20}\n"
      "  - {enable: true, task: QosQueue, cronExpression: '*/2 * * * * *', taskTimeout: 20}\n"
      "  - {enable: true, task: QosCollector, cronExpression: '*/2 * * * * *', taskTimeout: 20}\n"
      "  - {enable: true, task: QosAclIpGroup, cronExpression: '*/2 * * * * *', taskTimeout: 20}\n"
      "  - {enable: true, task: QosGlobalPolicy, cronExpression: '*/2 * * * * *', taskTimeout: 20}\n",
      "  rpcTimeout: 60\n"));
  // The agent starts last, so its first firing already meets the prepared answers, tables and
  // fault. Being declared last it is also destroyed first, before the simulators and the directory
  // it uses.
  Subprocess agent(std::string(QOS_BINARY_DIR) + "/qos-agent", {}, root.Bin());

  // Polled until it holds. The size and empty checks come before the indexing and guard it.
  // Waiting for an alert matters too: the loops over alerts and errors further down would pass on
  // an empty list without proving anything.
  auto converged = [&] {
    auto lr = env.RateLimits(0);
    auto ds = env.DsTrusts(0);
    return lr.size() >= 3 && lr[0].cir == 10000000 && lr[1].cir == 10000000 && !ds.empty() &&
           ds[0].ds_name == "ds-gold" &&
           !env.central().RequestsTo(kPathReportSwitchInterfaceInfo).empty() &&
           !env.Alerts().empty() &&
           root.Log("setQosBurstIp").find("SetQosBurstIp Task ending for") != std::string::npos &&
           root.Log("setGlobalPolicy").find("setGlobalPolicy Task ending for") != std::string::npos;
  };
  ASSERT_TRUE(WaitUntil(converged, 60s)) << root.MainLog() << agent.Stderr();
  // A few more firings with nothing left to do.
  std::this_thread::sleep_for(4s);
  // SIGTERM's default action kills the process, so the handler must be in place before the signal
  // is sent, or the exit status below could not be 0.
  ASSERT_TRUE(agent.Catches({SIGTERM}));
  agent.Signal(SIGTERM);
  auto status = agent.Wait(30s);
  EXPECT_EQ(DescribeStatus(status), "exit 0") << agent.Stderr();
  EXPECT_EQ(agent.Stderr(), "");

  auto main = LogMessages(root.MainLog());
  // The two spaces after "signal:" belong to the message, and Has compares exactly.
  EXPECT_TRUE(Has(main, "INFO Received signal:  terminated, shutting down...")) << root.MainLog();
  EXPECT_TRUE(Has(main, "INFO TaskManager stopped"));
  // Taking the last element also proves that nothing is logged after the exit line, such as a
  // firing that outlived the shutdown.
  EXPECT_EQ(main.back(), "INFO Application exited");

  // The report: the core's own host and the access host joined through the trunk entry.
  std::string report = env.central().RequestsTo(kPathReportSwitchInterfaceInfo).back().body;
  // The raw string is matched byte for byte, so the key order and the absence of spaces in the
  // report's JSON are part of what is checked.
  EXPECT_NE(report.find(R"({"ip":"8.8.4.10","mac":"00e0-fc00-0a01","ifName":"10GE1/0/5"})"),
            std::string::npos);
  EXPECT_NE(report.find(R"({"ip":"8.8.4.11","mac":"00e0-fc00-0a02","ifName":"10GE1/0/7"})"),
            std::string::npos);

  // The only alerts and ERROR lines are those of the refusing switch.
  for (const auto& a : env.Alerts())
    EXPECT_EQ(a.rfind("Qos队列任务|kg-test|SetQosDsQueue Task Update Qos Queue|127.0.0.3|", 0), 0u)
        << a;
  // These are prefix checks with the offending line printed on failure; whatever follows the
  // device's error text is left open.
  for (const auto& e : Errors(root.MainLog()))
    EXPECT_EQ(
        e.rfind(
            "ERROR EditConfig err: netconf error: application operation-failed: qos profile is locked",
            0),
        0u)
        << e;
  for (const auto& e : Errors(root.Log("queueTask")))
    EXPECT_NE(e.find("(IP: 127.0.0.3) failed"), std::string::npos) << e;
  for (const char* log : {"limitTask", "collectorTask", "setQosBurstIp", "setGlobalPolicy"})
    EXPECT_TRUE(Errors(root.Log(log)).empty()) << log << ": " << root.Log(log);
  // The robot's secret and token never reach a log.
  for (const char* log :
       {"main", "limitTask", "queueTask", "collectorTask", "setQosBurstIp", "setGlobalPolicy"}) {
    // An empty log would pass here, but converged and the checks above have already required
    // content in several of these files.
    EXPECT_EQ(root.Log(log).find(kTestRobotSecret), std::string::npos) << log;
    EXPECT_EQ(root.Log(log).find(kTestRobotToken), std::string::npos) << log;
  }
}

TEST(FullAgent, HangingSwitchTripsTheDeadlineAndStopStaysPrompt) {
  TaskEnv env(1);
  // One switch with one interface is enough to make the QosQueue firing read from the device,
  // which is where it will hang.
  env.AnswerData(kPathGetInterfaceDs,
                 {{"kg_group", kTestKgGroup},
                  {"switches",
                   {{{"swip", TaskEnv::Address(0)},
                     {"interfaces", {{{"name", "100GE1/0/1"}, {"ds", "ds-gold"}}}}}}}});
  switchsim::Fault hang;
  hang.kind = switchsim::FaultKind::kHang;
  // Only get-config hangs. Other operations are still answered, so the firing gets as far as its
  // read and stays there.
  hang.operations = {"get-config"};
  env.sw(0).AddFault(hang);

  AgentRoot root;
  // The deadline of 1 second lies far below the rpcTimeout of 60, so the task's own time limit has
  // to end the firing; an RPC time-out would come too late for the 30 second wait below.
  root.WriteConfig(env.AgentConfig(
      "  - {enable: true, task: QosQueue, cronExpression: '*/3 * * * * *', taskTimeout: 1}\n",
      "  rpcTimeout: 60\n"));
  Subprocess agent(std::string(QOS_BINARY_DIR) + "/qos-agent", {}, root.Bin());

  ASSERT_TRUE(WaitUntil([&] { return !env.Alerts().empty(); }, 30s)) << root.MainLog();
  // The fourth field, which holds the switch address in the other test's alert, is empty here: the
  // time-out is reported for the task and not for a device.
  EXPECT_EQ(env.Alerts()[0],
            "Qos任务中心|kg-test|QosQueue 任务超时||任务执行超过 1 秒，已被强制停止");
  // The alert and the log line need not appear at the same moment, so the line gets its own wait,
  // with the log read afresh on each try.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Has(LogMessages(root.MainLog()),
                   "ERROR executeQosQueue execute timeout (over 1), force stop");
      },
      10s))
      << root.MainLog();

  ASSERT_TRUE(agent.Catches({SIGTERM}));
  // Firings come every three seconds and each one hangs, so several may be stuck in their read
  // when the signal arrives.
  agent.Signal(SIGTERM);
  // The hung bodies are not waited for: the agent leaves well before rpcTimeout.
  auto status = agent.Wait(20s);
  // Exit 0 within 20 seconds shows that shutdown did not sit out the 60 second RPC limit.
  EXPECT_EQ(DescribeStatus(status), "exit 0") << agent.Stderr();
  EXPECT_EQ(LogMessages(root.MainLog()).back(), "INFO Application exited");
}

}  // namespace
}  // namespace qos::testing
