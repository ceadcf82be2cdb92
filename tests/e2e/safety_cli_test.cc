// The change budget through the built agent: check shows the plan a run
// would refuse and exits 2, run refuses it (exit 1, nothing written, the
// journal line "refused"), and run --force writes it (exit 0, the journal
// line "written"). validate names a fraction out of range.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/records.h"
#include "support/subprocess.h"
#include "support/task_env.h"
#include "support/temp_root.h"

namespace qos::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

// Runs the built agent as a child process against a TaskEnv whose switch and server disagree on
// part of the DS trust table, then compares exit status, output, logs, journal and the switch's
// own table. The first test shares one environment and one root among three processes, so their
// order matters: check and the refused run must leave the switch untouched for the forced run to
// find the same five changes. The second test needs only a config and validate.
const std::string kAgent = std::string(QOS_BINARY_DIR) + "/qos-agent";

// Entries keep their order within a file. json::parse throws on a malformed or empty line, so a
// damaged journal fails the test instead of being skipped.
std::vector<json> Journal(const AgentRoot& root) {
  std::vector<json> out;
  for (const auto& e : std::filesystem::directory_iterator(root.Logs())) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("changes_") || !name.ends_with(".jsonl")) continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  }
  return out;
}

// The switch holds ten DS trusts at "old"; the server wants five at "new".
void HalfTheTable(TaskEnv& env) {
  std::vector<InterfaceDs> rows;
  json wanted = json::array();
  for (int i = 1; i <= 10; ++i) {
    const std::string name = "10GE1/0/" + std::to_string(i);
    rows.push_back({name, "old"});
    // Rows 1 to 5 differ from the switch and rows 6 to 10 already match, so the plan is 5 changes
    // out of 10, or 50%.
    wanted.push_back({{"name", name}, {"ds", i <= 5 ? "new" : "old"}});
  }
  env.SetDsTrusts(0, rows);
  env.AnswerData(kPathGetInterfaceDs,
                 {{"kg_group", kTestKgGroup},
                  {"switches", {{{"swip", TaskEnv::Address(0)}, {"interfaces", wanted}}}}});
}

// Counts in the switch's table, not in what the agent reports; each true comparison adds 1.
int NewDs(TaskEnv& env) {
  int n = 0;
  for (const auto& r : env.DsTrusts(0)) n += r.ds_name == "new";
  return n;
}

TEST(SafetyCli, CheckShowsTheRefusalRunRefusesAndForceWrites) {
  TaskEnv env(1);
  HalfTheTable(env);
  AgentRoot root;
  // A limit of 0.3 is below the 0.5 this plan needs, and is printed as 30%.
  root.WriteConfig(env.AgentConfig("", "",
                                   "journal:\n  file: ../logs/changes.jsonl\n"
                                   "safety:\n  maxChangeFraction: 0.3\n"));
  const std::string refusal = "change budget exceeded on 127.0.0.1: 5 of 10 DS trusts (limit 30%)";

  {
    // Each block ends its Subprocess before the next one starts.
    Subprocess check(kAgent, {"check", "QosQueue"}, root.Bin());
    EXPECT_EQ(ExitCode(check.Wait(60s)), 2) << check.Stderr();
    EXPECT_THAT(check.Stdout(),
                HasSubstr("  127.0.0.1: 5 changes, would be refused: change budget 5 of 10 DS "
                          "trusts (limit 30%)\n"));
    EXPECT_THAT(check.Stdout(), HasSubstr("changes pending\n"));
  }
  {
    Subprocess run(kAgent, {"run", "QosQueue"}, root.Bin());
    EXPECT_EQ(ExitCode(run.Wait(60s)), 1) << root.MainLog();
    EXPECT_EQ(run.Stderr(), "run QosQueue: finished with error (see the main log)\n");
    EXPECT_THAT(env.sw(0).Rpcs("edit-config"), ::testing::IsEmpty());
    // Must be checked before the forced run, after which the count is 5.
    EXPECT_EQ(NewDs(env), 0);
    EXPECT_THAT(LogMessages(root.Log("queueTask")), Contains("ERROR " + refusal));
    EXPECT_THAT(LogMessages(root.MainLog()),
                Contains("INFO executeQosQueue execute finished with error: " + refusal));
  }
  {
    Subprocess run(kAgent, {"run", "QosQueue", "--force"}, root.Bin());
    EXPECT_EQ(ExitCode(run.Wait(60s)), 0) << run.Stderr() << root.MainLog();
    EXPECT_EQ(NewDs(env), 5);
    EXPECT_THAT(LogMessages(root.MainLog()),
                Contains("WARN run QosQueue --force: the change budget and the rate-drop limit "
                         "are off for this firing"));
  }
  // Exactly two lines for three processes: check adds none, the refused run gives the first and
  // the forced run the second.
  const std::vector<json> lines = Journal(root);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["operation"], "set-ds-trust");
  EXPECT_EQ(lines[0]["outcome"], "refused");
  EXPECT_EQ(lines[0]["error"], refusal);
  EXPECT_EQ(lines[0]["changes"].size(), 5u);
  EXPECT_EQ(lines[1]["outcome"], "written");
  EXPECT_NE(lines[0]["firing"], lines[1]["firing"]);
  EXPECT_EQ(env.Alerts().size(), 1u);  // the refusal's; the forced run raised none
}

TEST(SafetyCli, ValidateNamesAFractionOutOfRange) {
  TaskEnv env(1);
  AgentRoot root;
  // The setting is a fraction, so 50 is rejected and not read as 50%.
  root.WriteConfig(env.AgentConfig("", "", "safety:\n  maxRateDrop: 50\n"));
  Subprocess validate(kAgent, {"validate"}, root.Bin());
  EXPECT_EQ(ExitCode(validate.Wait(60s)), 1);
  EXPECT_THAT(validate.Stdout(), HasSubstr("safety.maxRateDrop: 50 is out of range (0 to 1)\n"));
}

}  // namespace
}  // namespace qos::testing
