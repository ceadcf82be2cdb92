// The change journal written by the built agent against the simulators: one
// JSON object per line for each write it performed, refused or failed, with
// the fields an operator reads it by, and never a secret.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "api/records.h"
#include "support/subprocess.h"
#include "support/task_env.h"
#include "support/temp_root.h"
#include "switch-sim/faults.h"

namespace qos::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kAgent = std::string(QOS_BINARY_DIR) + "/qos-agent";

// Every line of every journal day file under logs/.
std::vector<std::string> JournalLines(const AgentRoot& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(root.Logs())) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("changes_") || !name.ends_with(".jsonl")) continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) out.push_back(line);
  }
  return out;
}

void RunOnce(const AgentRoot& root, const char* task, int exit_status) {
  Subprocess agent(kAgent, {"run", task}, root.Bin());
  EXPECT_EQ(ExitCode(agent.Wait(60s)), exit_status) << task << agent.Stderr() << root.MainLog();
}

TEST(ChangeJournal, EveryWriteIsOneLineAnOperatorCanRead) {
  TaskEnv env(1);
  const std::string sw = TaskEnv::Address(0);
  env.AnswerData(
      kPathGetInterfaceDs,
      {{"kg_group", kTestKgGroup},
       {"switches", {{{"swip", sw}, {"interfaces", {{{"name", "10GE1/0/1"}, {"ds", "ds\n2"}}}}}}}});
  env.SetDsTrusts(0, {{"10GE1/0/1", "old"}});
  // One usable bandwidth (written) and one that is refused; both ports burst.
  env.AnswerData(
      kPathGetUplinkPortBurstStatus,
      {{"kg_group", kTestKgGroup},
       {"switch_name", "core-1"},
       {"switch_type", 1},
       {"switch_IP", sw},
       {"ports",
        json::array({{{"uplink_port", "100GE1/0/1"}, {"status", "2"}, {"bandwidth", 10}},
                     {{"uplink_port", "100GE1/0/2"}, {"status", "2"}, {"bandwidth", 0}}})}});
  env.AnswerData(kPathGetBusinessBurstIp, {{"kg_group", kTestKgGroup},
                                           {"switch_name", "core-1"},
                                           {"switch_type", 1},
                                           {"switch_IP", sw},
                                           {"ip", {"10.0.0.1"}},
                                           {"ipv6", json::array()}});
  AgentRoot root;
  root.WriteConfig(env.AgentConfig("", "", "journal:\n  file: ../logs/changes.jsonl\n"));

  RunOnce(root, "QosQueue", 0);
  RunOnce(root, "QosGlobalPolicy", 1);
  switchsim::Fault refuse;
  refuse.kind = switchsim::FaultKind::kRpcError;
  refuse.operations = {"edit-config"};
  refuse.error.message = "acl is locked";
  env.sw(0).AddFault(refuse);
  RunOnce(root, "QosAclIpGroup", 1);

  const std::vector<std::string> lines = JournalLines(root);
  std::vector<std::string> seen;                         // "task operation outcome"
  std::map<std::string, std::set<std::string>> firings;  // task -> ids
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const json j = json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object());
    for (const char* key :
         {"time", "firing", "task", "kgGroup", "switch", "operation", "commitMode", "outcome"})
      ASSERT_TRUE(j.contains(key) && j[key].is_string()) << key;
    ASSERT_TRUE(j["changes"].is_array());
    for (const json& c : j["changes"])
      EXPECT_TRUE(c["item"].is_string() && c["before"].is_string() && c["after"].is_string());
    EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(), rfc3339));
    EXPECT_EQ(j["kgGroup"], kTestKgGroup);
    EXPECT_EQ(j["switch"], sw);
    EXPECT_EQ(j["commitMode"], "running");
    EXPECT_EQ(j.contains("error"), j["outcome"] != "written");
    seen.push_back(j["task"].get<std::string>() + " " + j["operation"].get<std::string>() + " " +
                   j["outcome"].get<std::string>());
    firings[j["task"]].insert(j["firing"]);
  }
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre("QosQueue set-ds-trust written",
                                                    "QosGlobalPolicy set-rate-limits written",
                                                    "QosGlobalPolicy set-rate-limits refused",
                                                    "QosGlobalPolicy apply-global-policies written",
                                                    "QosAclIpGroup set-ipv4-acl-rules failed"));
  // One firing per run, each with its own id.
  for (const auto& [task, ids] : firings) EXPECT_EQ(ids.size(), 1u) << task;

  // What changed, from what to what, a value's newline escaped as JSON does.
  const json ds = json::parse(lines.front());
  EXPECT_EQ(ds["changes"], json::parse(R"([{"item":"10GE1/0/1","before":"old","after":"ds\n2"}])"));

  // No password, token or signing secret, anywhere.
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  for (const std::string& secret : {std::string(kTestRobotToken), std::string(kTestRobotSecret),
                                    env.cfg().netconf_user_config.password + "\""})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  EXPECT_THAT(all, ::testing::HasSubstr("acl is locked"));
}

// Without journal.file the agent writes no journal at all.
TEST(ChangeJournal, OffByDefault) {
  TaskEnv env(1);
  env.AnswerData(kPathGetInterfaceDs,
                 {{"kg_group", kTestKgGroup},
                  {"switches",
                   {{{"swip", TaskEnv::Address(0)},
                     {"interfaces", {{{"name", "10GE1/0/1"}, {"ds", "ds2"}}}}}}}});
  AgentRoot root;
  root.WriteConfig(env.AgentConfig(""));
  RunOnce(root, "QosQueue", 0);
  EXPECT_EQ(env.Edits(0).size(), 1u);
  EXPECT_TRUE(JournalLines(root).empty());
}

}  // namespace
}  // namespace qos::testing
