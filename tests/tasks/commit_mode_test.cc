// The commit modes through the task bodies, against simulated switches that
// offer :candidate, :confirmed-commit and :validate or not: the operations
// each switch receives, what running holds afterwards, the "[commit]" lines,
// and every way a change fails (lock, edit, commit, read-back, dropped
// session, missing capability, dirty candidate) with its alert, journal
// lines and qos_commits_total count.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/metrics_hooks.h"
#include "base/strf.h"
#include "log/journal.h"
#include "metrics/exporter.h"
#include "netconf/namespaces.h"
#include "support/prom_text.h"
#include "support/task_env.h"
#include "support/temp_root.h"
#include "switch-sim/faults.h"
#include "switch-sim/modules.h"
#include "switch-sim/tables.h"

namespace qos {
namespace {

using namespace std::chrono_literals;
using switchsim::Fault;
using switchsim::FaultKind;
using switchsim::RpcErrorFault;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::TaskEnv;
using json = nlohmann::json;
using Strings = std::vector<std::string>;

const std::string kC(switchsim::kCapCandidate), kCc10(switchsim::kCapConfirmedCommit10),
    kCc11(switchsim::kCapConfirmedCommit11), kV11(switchsim::kCapValidate11);
const std::string kSw0 = TaskEnv::Address(0), kSw1 = TaskEnv::Address(1);
const std::string kP = "100GE1/0/1", kQ = "100GE1/0/2";

std::string Join(const Strings& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

std::string OpsText(TaskEnv& env, int i) { return Join(env.Ops(i)); }

bool IsCommitLine(const std::string& line) { return line.find("[commit]") != std::string::npos; }

Strings CommitLines(const Strings& lines) {
  Strings out;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(out), IsCommitLine);
  return out;
}

Strings WithoutCommitLines(Strings lines) {
  std::erase_if(lines, IsCommitLine);
  return lines;
}

// Sets netconfUserConfig.commitMode ("" leaves it absent).
void SetMode(TaskEnv& env, const std::string& mode, int64_t confirm_timeout = 0) {
  env.cfg().netconf_user_config.commit_mode = mode;
  env.cfg().netconf_user_config.confirm_timeout = confirm_timeout;
}

// The operation each change of switch i's running was made by, in order, one
// entry per rpc that changed it: a commit takes a step's edits in one go.
class ChangePoints {
 public:
  void Watch(TaskEnv& env, int switches) {
    for (int i = 0; i < switches; ++i) {
      switchsim::Switch& sw = env.sw(i);
      sw.SetChangeSink([this, &sw, i](const std::string&) {
        const auto rpcs = sw.Rpcs();
        std::lock_guard lk(mu_);
        auto& seen = by_switch_[i];
        if (seen.empty() || seen.back().first != rpcs.size())
          seen.emplace_back(rpcs.size(), rpcs.empty() ? "" : rpcs.back().operation);
      });
    }
  }
  std::string Of(int i) {
    std::lock_guard lk(mu_);
    Strings ops;
    for (const auto& [index, op] : by_switch_[i]) ops.push_back(op);
    return Join(ops);
  }

 private:
  std::mutex mu_;
  std::map<int, std::vector<std::pair<size_t, std::string>>> by_switch_;
};

// What the switches hold, as text ------------------------------------------

std::string Limits(TaskEnv& env, int i = 0) {
  Strings out;
  for (const auto& lr : env.RateLimits(i)) out.push_back(lr.if_name + "=" + std::to_string(lr.cir));
  return Join(out);
}

std::string Trusts(TaskEnv& env, int i) {
  Strings out;
  for (const auto& d : env.DsTrusts(i)) out.push_back(d.if_name + "=" + d.ds_name);
  return Join(out);
}

std::string Acl(TaskEnv& env) {
  Strings out;
  for (const auto& r : switchsim::ReadTable<AclRuleAdv4>(env.sw(0).datastore(),
                                                         switchsim::AclRules4Path("3000")))
    out.push_back(r.acl_rule_name + "=" + r.acl_source_ip);
  for (const auto& r : switchsim::ReadTable<AclRuleAdv6>(env.sw(0).datastore(),
                                                         switchsim::AclRules6Path("3000")))
    out.push_back(r.acl_rule_name + "=" + r.acl_source_ip);
  return Join(out);
}

std::string Policies(TaskEnv& env) {
  Strings out;
  for (const auto& p : switchsim::ReadTable<QosGlobalPolicyApply>(env.sw(0).datastore(),
                                                                  switchsim::kGlobalPoliciesPath))
    out.push_back(p.policy_name + "/" + p.direction);
  std::sort(out.begin(), out.end());
  return Join(out);
}

// The server's answers and the switches' tables of each task's firing ------

json Core(double gb, const std::string& swip = kSw0) {
  return json::array({{{"kg_group", testing::kTestKgGroup},
                       {"switch_name", "core-1"},
                       {"switch_type", 1},
                       {"switch_IP", swip},
                       {"high_gb", gb},
                       {"uplink_ports", {kP, kQ}}}});
}

// Raise: 20 Gb/s over two uplinks, 10000000 each, from 1000.
void ArrangeRaise(TaskEnv& env) {
  env.AnswerData(kPathGetHighGb, Core(20));
  env.SetRateLimits(0, {{kP, 1000}, {kQ, 1000}});
}

// Lowering: from 20000000 to 10000000, written after the delay.
void ArrangeLowering(TaskEnv& env) {
  env.AnswerData(kPathGetHighGb, Core(20));
  env.SetRateLimits(0, {{kP, 20000000}, {kQ, 20000000}});
}

void ArrangeQueue(TaskEnv& env) {
  json switches = json::array();
  for (const std::string& swip : {kSw0, kSw1})
    switches.push_back({{"swip", swip},
                        {"interfaces",
                         {{{"name", "10GE1/0/1"}, {"ds", "ds2"}},
                          {{"name", "10GE1/0/2"}, {"ds", "ds3"}}}}});
  env.AnswerData(kPathGetInterfaceDs,
                 {{"kg_group", testing::kTestKgGroup}, {"switches", switches}});
  env.SetDsTrusts(0, {{"10GE1/0/1", "old"}, {"10GE1/0/2", "old"}});
  env.SetDsTrusts(1, {{"10GE1/0/1", "ds2"}, {"10GE1/0/2", "old"}});
}

json Burst(const Strings& ip, const Strings& ipv6) {
  return {{"kg_group", "kg-srv"}, {"switch_name", "core-1"}, {"switch_type", 1},
          {"switch_IP", kSw0},    {"ip", ip},                {"ipv6", ipv6}};
}

// ACL 3000 holding rules as the agent writes them, numbered from 1.
void SeedAcl(TaskEnv& env, const Strings& v4, const Strings& v6) {
  std::vector<AclRuleAdv4> r4;
  for (size_t i = 0; i < v4.size(); ++i) {
    const auto n = static_cast<int64_t>(i + 1);
    r4.push_back({"rule_" + std::to_string(n), n, "permit", false, 0, v4[i], "0.0.0.0", "0.0.0.0",
                  "255.255.255.255", "_public_", false, false});
  }
  std::vector<AclRuleAdv6> r6;
  for (size_t i = 0; i < v6.size(); ++i) {
    const auto n = static_cast<int64_t>(i + 1);
    r6.push_back({"rule_" + std::to_string(n), n, "permit", false, 0, v6[i], "128", "_public_"});
  }
  auto& ds = env.sw(0).datastore();
  if (!r4.empty()) {
    ASSERT_TRUE(switchsim::WriteTable(ds, switchsim::AclRules4Path("3000"), r4));
  }
  if (!r6.empty()) {
    ASSERT_TRUE(switchsim::WriteTable(ds, switchsim::AclRules6Path("3000"), r6));
  }
}

// Both families' rules removed and written afresh.
void ArrangeAcl(TaskEnv& env) {
  SeedAcl(env, {"10.0.0.1"}, {"2001:db8::1"});
  env.AnswerData(kPathGetBusinessBurstIp, Burst({"10.0.0.9", "10.0.0.1"}, {"2001:db8::2"}));
}

json Port(const std::string& name, const std::string& status, double bandwidth) {
  return {{"uplink_port", name}, {"status", status}, {"bandwidth", bandwidth}};
}

void SetPolicies(TaskEnv& env, const std::vector<QosGlobalPolicyApply>& rows) {
  ASSERT_TRUE(
      switchsim::WriteTable(env.sw(0).datastore(), switchsim::kGlobalPoliciesPath, rows));
}

// kQ's rate limit written; kP's policies withdrawn and kQ's applied.
void ArrangePolicy(TaskEnv& env) {
  env.SetRateLimits(0, {{kP, 10000000}, {kQ, 1000}});
  SetPolicies(env, {{"PBR_" + kP, "inbound"}, {"V6_PBR_" + kP, "inbound"}});
  env.AnswerData(kPathGetUplinkPortBurstStatus,
                 {{"kg_group", "kg-srv"},
                  {"switch_name", "core-1"},
                  {"switch_type", 1},
                  {"switch_IP", kSw0},
                  {"ports", json::array({Port(kP, "1", 10), Port(kQ, "2", 2.5)})}});
}

// The collector writes nothing: the core's ARP table is read and reported.
void ArrangeCollector(TaskEnv& env) {
  env.AnswerData(kPathGetHighGb, Core(20));
  auto& ds = env.sw(0).datastore();
  switchsim::SetProductVer(ds, "V200R019C10SPC800");
  ASSERT_TRUE(switchsim::WriteTable(ds, switchsim::kArpPath,
                                    std::vector<switchsim::ArpEntry>{{.ip_addr = "8.8.8.1",
                                                                      .mac_addr = "00e0-fc00-0001",
                                                                      .style_type = "dynamic",
                                                                      .if_name = "Vlanif100",
                                                                      .slot_id = "1",
                                                                      .work_if_name = "GE1/0/1"}}));
}

// The mode table -------------------------------------------------------------

// The operations a step sends, by what ran: running; candidate with and
// without validate; confirmed under 1.0 (no validate offered) and under 1.1
// (validate offered).
enum Shape { kRunning, kCandidateValidate, kCandidate, kConfirmed10, kConfirmed11Validate };

struct ModeRow {
  const char* name;
  Strings caps;      // every switch's
  const char* mode;  // netconfUserConfig.commitMode; "": absent
  Shape shape;
  const char* committed;  // the "[commit]" line's end; nullptr: no line
};

const char* const kCommittedConfirmed = "committed (confirmed): read back as planned, then confirmed";
const ModeRow kModes[] = {
    {"absent", {kC, kCc11, kV11}, "", kRunning, nullptr},
    {"running", {kC, kCc11, kV11}, "running", kRunning, nullptr},
    {"candidate", {kC, kV11}, "candidate", kCandidateValidate, "committed (candidate)"},
    {"confirmed under 1.0", {kC, kCc10}, "confirmed", kConfirmed10, kCommittedConfirmed},
    {"confirmed under 1.1", {kC, kCc11, kV11}, "confirmed", kConfirmed11Validate,
     kCommittedConfirmed},
    {"auto, candidate and confirmed-commit 1.1", {kC, kCc11, kV11}, "auto", kConfirmed11Validate,
     kCommittedConfirmed},
    {"auto, candidate alone", {kC}, "auto", kCandidate, "committed (candidate)"},
    {"auto, neither", {}, "auto", kRunning, "committed (running: the switch offers no :candidate)"},
};

struct Scenario {
  const char* name;
  const char* task;
  const char* log;
  int switches;
  int64_t task_delay;
  std::function<void(TaskEnv&)> arrange;
  std::function<std::string(TaskEnv&, int)> state;
  Strings want_state;  // per switch, after the firing
  // Per switch: the switches whose steps write, in the order they are told.
  Strings committing;
  int steps;  // commits per committing switch
  std::array<const char*, 5> ops;  // every switch's, by Shape
};

const Scenario kScenarios[] = {
    {"LimitRaise",
     "QosLimit",
     "limitTask",
     1,
     1,
     ArrangeRaise,
     [](TaskEnv& env, int i) { return Limits(env, i); },
     {"100GE1/0/1=10000000 100GE1/0/2=10000000"},
     {kSw0},
     1,
     {"get-config edit-config get-config close-session",
      "get-config lock edit-config validate commit unlock get-config close-session",
      "get-config lock edit-config commit unlock get-config close-session",
      "get-config lock edit-config commit get-config commit unlock get-config close-session",
      "get-config lock edit-config validate commit get-config commit unlock get-config "
      "close-session"}},
    // The lowering locks only after its delay and second read.
    {"LimitLowering",
     "QosLimit",
     "limitTask",
     1,
     1,
     ArrangeLowering,
     [](TaskEnv& env, int i) { return Limits(env, i); },
     {"100GE1/0/1=10000000 100GE1/0/2=10000000"},
     {kSw0},
     1,
     {"get-config get-config edit-config get-config close-session",
      "get-config get-config lock edit-config validate commit unlock get-config close-session",
      "get-config get-config lock edit-config commit unlock get-config close-session",
      "get-config get-config lock edit-config commit get-config commit unlock get-config "
      "close-session",
      "get-config get-config lock edit-config validate commit get-config commit unlock "
      "get-config close-session"}},
    // A confirmed commit's read-back is the step's "End" read.
    {"QueueTwoSwitches",
     "QosQueue",
     "queueTask",
     2,
     180,
     ArrangeQueue,
     Trusts,
     {"10GE1/0/1=ds2 10GE1/0/2=ds3", "10GE1/0/1=ds2 10GE1/0/2=ds3"},
     {kSw0, kSw1},
     1,
     {"get-config edit-config get-config close-session",
      "get-config lock edit-config validate commit unlock get-config close-session",
      "get-config lock edit-config commit unlock get-config close-session",
      "get-config lock edit-config commit get-config commit unlock close-session",
      "get-config lock edit-config validate commit get-config commit unlock close-session"}},
    // Both removals and both writes in one commit.
    {"AclRemovalsAndWrites",
     "QosAclIpGroup",
     "setQosBurstIp",
     1,
     180,
     ArrangeAcl,
     [](TaskEnv& env, int) { return Acl(env); },
     {"rule_1=10.0.0.9 rule_2=10.0.0.1 rule_1=2001:db8::2"},
     {kSw0},
     1,
     {"get-config get-config close-session edit-config edit-config edit-config edit-config "
      "close-session",
      "get-config get-config close-session lock edit-config edit-config edit-config edit-config "
      "validate commit unlock close-session",
      "get-config get-config close-session lock edit-config edit-config edit-config edit-config "
      "commit unlock close-session",
      "get-config get-config close-session lock edit-config edit-config edit-config edit-config "
      "commit get-config get-config commit unlock close-session",
      "get-config get-config close-session lock edit-config edit-config edit-config edit-config "
      "validate commit get-config get-config commit unlock close-session"}},
    // The rate-limit write is a commit of its own; withdraw and apply are one.
    {"PolicyWithdrawAndApply",
     "QosGlobalPolicy",
     "setGlobalPolicy",
     1,
     180,
     ArrangePolicy,
     [](TaskEnv& env, int) { return Limits(env) + " | " + Policies(env); },
     {"100GE1/0/1=10000000 100GE1/0/2=2500000 | PBR_100GE1/0/2/inbound "
      "V6_PBR_100GE1/0/2/inbound"},
     {kSw0},
     2,
     {"get-config edit-config close-session get-config close-session edit-config edit-config "
      "get-config close-session",
      "get-config lock edit-config validate commit unlock close-session get-config close-session "
      "lock edit-config edit-config validate commit unlock get-config close-session",
      "get-config lock edit-config commit unlock close-session get-config close-session lock "
      "edit-config edit-config commit unlock get-config close-session",
      "get-config lock edit-config commit get-config commit unlock close-session get-config "
      "close-session lock edit-config edit-config commit get-config commit unlock get-config "
      "close-session",
      "get-config lock edit-config validate commit get-config commit unlock close-session "
      "get-config close-session lock edit-config edit-config validate commit get-config commit "
      "unlock get-config close-session"}},
    // Reads only: no mode changes what it sends.
    {"CollectorReadsOnly",
     "QosCollector",
     "collectorTask",
     1,
     180,
     ArrangeCollector,
     [](TaskEnv& env, int) { return Limits(env); },
     {""},
     {},
     0,
     {"get get close-session", "get get close-session", "get get close-session",
      "get get close-session", "get get close-session"}},
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class CommitModeTable : public ::testing::TestWithParam<Scenario> {};

// Every mode, on one scenario: the operations in order, the state of running,
// the "[commit]" lines, and otherwise the very lines the task logs without a
// commit mode. Running changes once per step, at its commit.
TEST_P(CommitModeTable, OperationsStateAndLines) {
  const Scenario& s = GetParam();
  Strings plain_log;  // the first row's: commitMode absent
  for (const ModeRow& m : kModes) {
    SCOPED_TRACE(m.name);
    TaskEnv env(s.switches, std::vector<Strings>(static_cast<size_t>(s.switches), m.caps));
    SetMode(env, m.mode);
    s.arrange(env);
    ChangePoints changes;
    changes.Watch(env, s.switches);
    auto tally = std::make_shared<FiringTally>();
    EXPECT_TRUE(env.Fire(s.task, env.Deadline(60s), s.task_delay, tally));
    EXPECT_EQ(tally->Troubles(), 0);

    const bool in_candidate = m.shape != kRunning;
    for (int i = 0; i < s.switches; ++i) {
      SCOPED_TRACE(TaskEnv::Address(i));
      EXPECT_EQ(OpsText(env, i), s.ops[m.shape]);
      EXPECT_EQ(s.state(env, i), s.want_state[i]);
      for (const auto& rpc : env.sw(i).Rpcs("edit-config"))
        EXPECT_THAT(rpc.xml, ::testing::HasSubstr(in_candidate ? "<target><candidate/></target>"
                                                               : "<target><running/></target>"));
      if (s.steps > 0) {
        // In a candidate mode each step reaches running in one rpc, its commit
        // (the confirming commit changes nothing more).
        Strings want;
        const size_t edits = env.sw(i).Rpcs("edit-config").size();
        for (size_t k = 0; k < (in_candidate ? static_cast<size_t>(s.steps) : edits); ++k)
          want.push_back(in_candidate ? "commit" : "edit-config");
        EXPECT_EQ(changes.Of(i), Join(want));
      }
      EXPECT_FALSE(env.sw(i).Transactions().CommitPending());
      EXPECT_FALSE(env.sw(i).Transactions().CandidateModified());
    }

    Strings want_commit;
    if (m.committed)
      for (const std::string& swip : s.committing)
        for (int k = 0; k < s.steps; ++k)
          want_commit.push_back(Strf("INFO [commit] %s: %s", swip, m.committed));
    const Strings log = env.Log(s.log);
    EXPECT_EQ(CommitLines(log), want_commit);
    EXPECT_THAT(CommitLines(env.Log("main")), IsEmpty());
    if (plain_log.empty()) {
      plain_log = log;
    } else {
      EXPECT_EQ(WithoutCommitLines(log), plain_log);
    }
    EXPECT_THAT(env.Alerts(), IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Tasks, CommitModeTable, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qos
