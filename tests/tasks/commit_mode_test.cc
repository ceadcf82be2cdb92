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
#include <sstream>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/metrics_hooks.h"
#include "base/strf.h"
#include "log/journal.h"
#include "log/logger.h"
#include "metrics/exporter.h"
#include "netconf/namespaces.h"
#include "support/prom_text.h"
#include "support/task_env.h"
#include "support/temp_root.h"
#include "switch-sim/faults.h"
#include "switch-sim/modules.h"
#include "switch-sim/tables.h"
#include "tasks/check.h"

namespace qos {
namespace {

using namespace std::chrono_literals;
using switchsim::FaultKind;
using switchsim::RpcErrorFault;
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

// The change journal and the metrics exporter of this test process,
// installed once (both are process-wide).
class Observers {
 public:
  Observers()
      : journal_(dir_.Sub("changes.jsonl")),
        exporter_(
            {.listen = "",
             .tasks = {"QosLimit", "QosQueue", "QosCollector", "QosAclIpGroup", "QosGlobalPolicy"},
             .central_url = "",
             .central_paths = {},
             .robot_url = ""}) {
    InstallJournal(&journal_);
    metrics::Install(&exporter_);
  }
  ~Observers() {
    metrics::Install(nullptr);
    InstallJournal(nullptr);
  }
  Observers(const Observers&) = delete;
  Observers& operator=(const Observers&) = delete;
  // Every journal line written so far, as parsed JSON.
  std::vector<json> Journal() const {
    std::vector<json> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    }
    return out;
  }
  double Commits(const std::string& task, const std::string& result) const {
    return testing::Sum(testing::ParsePromText(prometheus::TextSerializer().Serialize(
                            exporter_.registry()->Collect())),
                        "qos_commits_total", {{"task", task}, {"result", result}});
  }

 private:
  testing::TempDir dir_;
  qos::Journal journal_;
  metrics::Exporter exporter_;
};

Observers& Observed() {
  static Observers observers;
  return observers;
}

// The journal lines written since `from` lines, as "switch operation
// commitMode outcome" (and " error" when the line has one).
Strings JournalSince(size_t from) {
  const std::vector<json> all = Observed().Journal();
  Strings out;
  for (size_t k = from; k < all.size(); ++k) {
    const json& j = all[k];
    std::string line =
        Strf("%s %s %s %s", j["switch"].get<std::string>(), j["operation"].get<std::string>(),
             j["commitMode"].get<std::string>(), j["outcome"].get<std::string>());
    if (j.contains("error")) line += " error";
    out.push_back(std::move(line));
  }
  return out;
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
  for (const auto& r :
       switchsim::ReadTable<AclRuleAdv4>(env.sw(0).datastore(), switchsim::AclRules4Path("3000")))
    out.push_back(r.acl_rule_name + "=" + r.acl_source_ip);
  for (const auto& r :
       switchsim::ReadTable<AclRuleAdv6>(env.sw(0).datastore(), switchsim::AclRules6Path("3000")))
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

// Every switch of the env: two interfaces, ds2 and ds3 wanted.
void ArrangeQueue(TaskEnv& env) {
  json switches = json::array();
  for (size_t i = 0; i < env.fleet().switches().size(); ++i) {
    switches.push_back(
        {{"swip", TaskEnv::Address(static_cast<int>(i))},
         {"interfaces",
          {{{"name", "10GE1/0/1"}, {"ds", "ds2"}}, {{"name", "10GE1/0/2"}, {"ds", "ds3"}}}}});
    env.SetDsTrusts(static_cast<int>(i),
                    {{"10GE1/0/1", i == 0 ? "old" : "ds2"}, {"10GE1/0/2", "old"}});
  }
  env.AnswerData(kPathGetInterfaceDs,
                 {{"kg_group", testing::kTestKgGroup}, {"switches", switches}});
}

json Burst(const Strings& ip, const Strings& ipv6) {
  return {{"kg_group", "kg-srv"},
          {"switch_name", "core-1"},
          {"switch_type", 1},
          {"switch_IP", kSw0},
          {"ip", ip},
          {"ipv6", ipv6}};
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
  ASSERT_TRUE(switchsim::WriteTable(env.sw(0).datastore(), switchsim::kGlobalPoliciesPath, rows));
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

const char* const kCommittedConfirmed =
    "committed (confirmed): read back as planned, then confirmed";
const ModeRow kModes[] = {
    {"absent", {kC, kCc11, kV11}, "", kRunning, nullptr},
    {"running", {kC, kCc11, kV11}, "running", kRunning, nullptr},
    {"candidate", {kC, kV11}, "candidate", kCandidateValidate, "committed (candidate)"},
    {"confirmed under 1.0", {kC, kCc10}, "confirmed", kConfirmed10, kCommittedConfirmed},
    {"confirmed under 1.1",
     {kC, kCc11, kV11},
     "confirmed",
     kConfirmed11Validate,
     kCommittedConfirmed},
    {"auto, candidate and confirmed-commit 1.1",
     {kC, kCc11, kV11},
     "auto",
     kConfirmed11Validate,
     kCommittedConfirmed},
    {"auto, candidate and confirmed-commit 1.0",
     {kC, kCc10},
     "auto",
     kConfirmed10,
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
  Strings want_state;              // per switch, after the firing
  Strings committing;              // the switches whose steps write, in log order
  int steps;                       // changes per committing switch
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
    const size_t journal_from = Observed().Journal().size();
    const double committed = Observed().Commits(s.task, "committed");
    auto tally = std::make_shared<FiringTally>();
    EXPECT_TRUE(env.Fire(s.task, env.Deadline(60s), s.task_delay, tally));
    EXPECT_EQ(tally->Troubles(), 0);

    // Every step's change counted, in running mode too; every edit journaled
    // in the mode that ran, a candidate's with the change's end.
    EXPECT_EQ(Observed().Commits(s.task, "committed") - committed,
              static_cast<double>(s.committing.size() * static_cast<size_t>(s.steps)));
    const char* ran = m.shape == kRunning                                      ? "running"
                      : m.shape == kCandidate || m.shape == kCandidateValidate ? "candidate"
                                                                               : "confirmed";
    const Strings journal = JournalSince(journal_from);
    size_t edits = 0;
    for (int i = 0; i < s.switches; ++i) edits += env.sw(i).Rpcs("edit-config").size();
    EXPECT_EQ(journal.size(), edits);
    for (const std::string& line : journal)
      EXPECT_TRUE(
          line.ends_with(Strf(" %s %s", ran, m.shape == kRunning ? "written" : "committed")))
          << line;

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
        const size_t sent = env.sw(i).Rpcs("edit-config").size();
        for (size_t k = 0; k < (in_candidate ? static_cast<size_t>(s.steps) : sent); ++k)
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

// Faults ---------------------------------------------------------------------

// A rate limit as a change-running or dirty-candidate fault merges it.
std::string RateLimitConfig(const std::string& port, int64_t cir) {
  return Strf(
      "<qos xmlns=\"%s\"><qosIfQoss><qosIfLrs><qosIfLr><ifName>%s</ifName><cir>%d</cir>"
      "</qosIfLr></qosIfLrs></qosIfQoss></qos>",
      kNsQos, port, cir);
}

// What a firing tells: its ERROR and WARN lines and every "[commit]" line.
Strings Told(const Strings& lines) {
  Strings out;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(out), [](const std::string& l) {
    return l.starts_with("ERROR") || l.starts_with("WARN") || IsCommitLine(l);
  });
  return out;
}

const char* const kRefused = "netconf error: application operation-failed: refused by test";
const std::string kLockHeld =
    "lock held by session 7: netconf error: protocol lock-denied: the lock is held by session 7";
const std::string kCirFive = "read back 100GE1/0/1 with CIR 5 where 10000000 was written";

// got, line by line, equal to want; a wanted line ending in "…" is a prefix.
void ExpectLines(const Strings& got, const Strings& want) {
  bool same = got.size() == want.size();
  for (size_t i = 0; same && i < got.size(); ++i) {
    const std::string& w = want[i];
    same = w.ends_with("…") ? got[i].starts_with(w.substr(0, w.size() - std::string("…").size()))
                            : got[i] == w;
  }
  EXPECT_TRUE(same) << "got " << ::testing::PrintToString(got) << "\nwant "
                    << ::testing::PrintToString(want);
}

struct FaultCase {
  const char* name;
  const char* task;
  const char* log;
  int switches;
  Strings caps;  // every switch's
  const char* mode;
  int64_t confirm_timeout;
  std::function<void(TaskEnv&)> arrange;  // answers, tables and faults
  // Runs beside the firing, from its start (arms a fault between two edits).
  std::function<void(TaskEnv&)> meanwhile;
  Strings ops;  // per switch
  std::function<std::string(TaskEnv&)> state;
  std::string want_state;  // once the switch has settled
  std::string revert;      // a change line of switch 0 saying how it went back; "": none
  Strings told;            // Told(the task's log); see ExpectLines
  Strings alerts;
  std::map<std::string, int> commits;  // qos_commits_total by result
  Strings journal;                     // JournalSince(the firing's start)
};

std::string RaiseState(TaskEnv& env) { return Limits(env); }

const std::string kAclBefore = "rule_1=10.0.0.1 rule_1=2001:db8::1";
const char* const kAclSession =
    "get-config get-config close-session lock edit-config edit-config edit-config edit-config";

const FaultCase kFaults[] = {
    // One switch's step fails; the next switch is written as planned.
    {"lock held by another session",
     "QosQueue",
     "queueTask",
     2,
     {kC, kCc11},
     "confirmed",
     0,
     [](TaskEnv& env) {
       ArrangeQueue(env);
       env.sw(0).AddFault({.kind = FaultKind::kLockHeld, .holder = 7});
     },
     {},
     {"get-config lock close-session",
      "get-config lock edit-config commit get-config commit unlock close-session"},
     [](TaskEnv& env) { return Trusts(env, 0) + " | " + Trusts(env, 1); },
     "10GE1/0/1=old 10GE1/0/2=old | 10GE1/0/1=ds2 10GE1/0/2=ds3",
     "",
     {"ERROR [commit] 127.0.0.1: failed (confirmed): " + kLockHeld,
      "INFO [commit] 127.0.0.2: committed (confirmed): read back as planned, then confirmed"},
     {"Qos队列任务|kg-test|commit|127.0.0.1|" + kLockHeld},
     {{"failed", 1}, {"committed", 1}},
     {"127.0.0.2 set-ds-trust confirmed committed"}},
    // Refused at the commit: the candidate's four edits are thrown away.
    {"commit refused",
     "QosAclIpGroup",
     "setQosBurstIp",
     1,
     {kC},
     "candidate",
     0,
     [](TaskEnv& env) {
       ArrangeAcl(env);
       env.sw(0).AddFault(RpcErrorFault("commit", "refused by test"));
     },
     {},
     {std::string(kAclSession) + " commit discard-changes unlock close-session"},
     Acl,
     kAclBefore,
     "",
     {Strf("ERROR [commit] 127.0.0.1: discarded (candidate): commit: %s; running unchanged",
           kRefused)},
     {Strf("Qos突发IP任务|kg-srv|commit|127.0.0.1|commit: %s", kRefused)},
     {{"discarded", 1}},
     {"127.0.0.1 remove-ipv4-acl-rules candidate discarded error",
      "127.0.0.1 remove-ipv6-acl-rules candidate discarded error",
      "127.0.0.1 set-ipv4-acl-rules candidate discarded error",
      "127.0.0.1 set-ipv6-acl-rules candidate discarded error"}},
    // The switch changes a written value behind the agent's back right after
    // the confirmed commit: the read-back catches it and the change is undone.
    {"read-back differs under 1.1: cancel-commit",
     "QosLimit",
     "limitTask",
     1,
     {kC, kCc11},
     "confirmed",
     0,
     [](TaskEnv& env) {
       ArrangeRaise(env);
       env.sw(0).AddFault({.kind = FaultKind::kChangeRunning,
                           .operations = {"commit"},
                           .times = 1,
                           .config = RateLimitConfig(kP, 5)});
     },
     {},
     {"get-config lock edit-config commit get-config cancel-commit unlock close-session"},
     RaiseState,
     "100GE1/0/1=1000 100GE1/0/2=1000",
     "confirmed commit reverted (cancel-commit)",
     {"ERROR [commit] 127.0.0.1: rolled back (confirmed): confirmed commit rolled back by "
      "cancel-commit: read-back differs: " +
      kCirFive},
     {"Qos限速任务|kg-test|commit|127.0.0.1|confirmed commit rolled back by cancel-commit: "
      "read-back differs: " +
      kCirFive},
     {{"rolled_back", 1}},
     {"127.0.0.1 set-rate-limits confirmed rolled_back error"}},
    {"read-back differs under 1.0: the session's end",
     "QosLimit",
     "limitTask",
     1,
     {kC, kCc10},
     "confirmed",
     0,
     [](TaskEnv& env) {
       ArrangeRaise(env);
       env.sw(0).AddFault({.kind = FaultKind::kChangeRunning,
                           .operations = {"commit"},
                           .times = 1,
                           .config = RateLimitConfig(kP, 5)});
     },
     {},
     {"get-config lock edit-config commit get-config close-session"},
     RaiseState,
     "100GE1/0/1=1000 100GE1/0/2=1000",
     "confirmed commit reverted (session 1 ended)",
     {"ERROR [commit] 127.0.0.1: rolled back (confirmed): confirmed commit rolled back by "
      "closing the session: read-back differs: " +
      kCirFive},
     {"Qos限速任务|kg-test|commit|127.0.0.1|confirmed commit rolled back by closing the session: "
      "read-back differs: " +
      kCirFive},
     {{"rolled_back", 1}},
     {"127.0.0.1 set-rate-limits confirmed rolled_back error"}},
    // The session drops between the confirmed and the confirming commit: the
    // persisted commit outlives it, and the confirm timeout takes it back.
    {"session dropped before the confirming commit",
     "QosGlobalPolicy",
     "setGlobalPolicy",
     1,
     {kC, kCc11},
     "confirmed",
     1,
     [](TaskEnv& env) {
       ArrangePolicy(env);
       env.SetRateLimits(0, {{kP, 10000000}, {kQ, 2500000}});  // no rate-limit step
       env.sw(0).AddFault(
           {.kind = FaultKind::kDropAfterReply, .operations = {"commit"}, .times = 1});
     },
     {},
     {"get-config close-session get-config close-session lock edit-config edit-config commit"},
     Policies,
     "PBR_100GE1/0/1/inbound V6_PBR_100GE1/0/1/inbound",
     "confirmed commit reverted (timeout)",
     // The read-back meets the broken session; the rest is the transport's.
     {"ERROR [commit] 127.0.0.1: rolled back (confirmed): confirmed commit not confirmed; the "
      "switch reverts it at its confirm timeout: read back global policies: …",
      "ERROR setGlobalPolicy has error …"},
     {"Qos分时限速任务|kg-srv|commit|127.0.0.1|confirmed commit not confirmed; the switch "
      "reverts it at its confirm timeout: read back global policies: …"},
     {{"rolled_back", 1}},
     {"127.0.0.1 remove-global-policies confirmed rolled_back error",
      "127.0.0.1 apply-global-policies confirmed rolled_back error"}},
    // Without a persist token the session's end takes it back at once.
    {"session dropped before the confirming commit under 1.0",
     "QosGlobalPolicy",
     "setGlobalPolicy",
     1,
     {kC, kCc10},
     "confirmed",
     0,
     [](TaskEnv& env) {
       ArrangePolicy(env);
       env.SetRateLimits(0, {{kP, 10000000}, {kQ, 2500000}});
       env.sw(0).AddFault(
           {.kind = FaultKind::kDropAfterReply, .operations = {"commit"}, .times = 1});
     },
     {},
     {"get-config close-session get-config close-session lock edit-config edit-config commit"},
     Policies,
     "PBR_100GE1/0/1/inbound V6_PBR_100GE1/0/1/inbound",
     "confirmed commit reverted (session 3 ended)",
     {"ERROR [commit] 127.0.0.1: rolled back (confirmed): confirmed commit not confirmed; the "
      "switch reverts it as the session ends: read back global policies: …",
      "ERROR setGlobalPolicy has error …"},
     {"Qos分时限速任务|kg-srv|commit|127.0.0.1|confirmed commit not confirmed; the switch "
      "reverts it as the session ends: read back global policies: …"},
     {{"rolled_back", 1}},
     {"127.0.0.1 remove-global-policies confirmed rolled_back error",
      "127.0.0.1 apply-global-policies confirmed rolled_back error"}},
    // Forced modes the switch cannot serve: nothing is sent but the reads.
    {"candidate without :candidate",
     "QosLimit",
     "limitTask",
     1,
     {kCc11, kV11},
     "candidate",
     0,
     ArrangeRaise,
     {},
     {"get-config close-session"},
     RaiseState,
     "100GE1/0/1=1000 100GE1/0/2=1000",
     "",
     {"ERROR [commit] 127.0.0.1: failed (candidate): commitMode candidate needs the switch's "
      ":candidate capability"},
     {"Qos限速任务|kg-test|commit|127.0.0.1|commitMode candidate needs the switch's :candidate "
      "capability"},
     {{"failed", 1}},
     {}},
    {"confirmed without :confirmed-commit",
     "QosLimit",
     "limitTask",
     1,
     {kC},
     "confirmed",
     0,
     ArrangeRaise,
     {},
     {"get-config close-session"},
     RaiseState,
     "100GE1/0/1=1000 100GE1/0/2=1000",
     "",
     {"ERROR [commit] 127.0.0.1: failed (confirmed): commitMode confirmed needs the switch's "
      ":confirmed-commit capability"},
     {"Qos限速任务|kg-test|commit|127.0.0.1|commitMode confirmed needs the switch's "
      ":confirmed-commit capability"},
     {{"failed", 1}},
     {}},
    // Another session's leftovers are thrown away, never committed with ours.
    {"dirty candidate",
     "QosQueue",
     "queueTask",
     1,
     {kC},
     "candidate",
     0,
     [](TaskEnv& env) {
       ArrangeQueue(env);
       env.sw(0).AddFault(
           {.kind = FaultKind::kDirtyCandidate, .config = RateLimitConfig("10GE1/0/9", 1)});
     },
     {},
     {"get-config lock discard-changes lock edit-config commit unlock get-config close-session"},
     [](TaskEnv& env) { return Trusts(env, 0) + " | " + Limits(env); },
     "10GE1/0/1=ds2 10GE1/0/2=ds3 | ",
     "",
     {"WARN [commit] 127.0.0.1: the candidate held changes nobody committed; discarded them "
      "before locking",
      "INFO [commit] 127.0.0.1: committed (candidate)"},
     {},
     {{"committed", 1}},
     {"127.0.0.1 set-ds-trust candidate committed"}},
    // The IPv4 write is refused after the removal reached the candidate: the
    // task tells its failure as ever, and running keeps the rules it had.
    {"edit refused inside the candidate",
     "QosAclIpGroup",
     "setQosBurstIp",
     1,
     {kC},
     "candidate",
     0,
     [](TaskEnv& env) {
       SeedAcl(env, {"10.0.0.1"}, {});
       env.AnswerData(kPathGetBusinessBurstIp, Burst({"10.0.0.9"}, {"2001:db8::2"}));
       env.sw(0).AddFault(
           {.kind = FaultKind::kDelay, .operations = {"edit-config"}, .delay = 1s, .times = 1});
     },
     // The delay retires once the removal has taken it; its reply waits the
     // second, and the next edit meets the refusal.
     [](TaskEnv& env) {
       ASSERT_TRUE(testing::WaitUntil([&] { return !env.sw(0).HasFault(FaultKind::kDelay); }));
       env.sw(0).AddFault(RpcErrorFault("edit-config", "refused by test"));
     },
     {"get-config get-config close-session lock edit-config edit-config discard-changes unlock "
      "close-session"},
     Acl,
     "rule_1=10.0.0.1",
     "",
     {Strf("ERROR [setIpv4AndIpv6] 设置IPv4 ACL规则失败, kgName: kg-srv, swip: 127.0.0.1, "
           "error: 设置 IPv4 ACL 失败: %s",
           kRefused),
      "INFO [commit] 127.0.0.1: discarded (candidate): an edit failed; running unchanged"},
     {Strf("Qos突发IP任务|kg-srv|setIpv4AndIpv6 设置IPv4 ACL规则|127.0.0.1|设置 IPv4 ACL 失败: %s",
           kRefused)},
     {{"discarded", 1}},
     {"127.0.0.1 remove-ipv4-acl-rules candidate discarded error",
      "127.0.0.1 set-ipv4-acl-rules candidate failed error"}},
    // Without a commit mode a refused edit is counted too.
    {"running: an edit refused",
     "QosLimit",
     "limitTask",
     1,
     {},
     "",
     0,
     [](TaskEnv& env) {
       ArrangeRaise(env);
       env.sw(0).AddFault(RpcErrorFault("edit-config", "refused by test"));
     },
     {},
     {"get-config edit-config close-session"},
     RaiseState,
     "100GE1/0/1=1000 100GE1/0/2=1000",
     "",
     {Strf("ERROR SetQosLimit Task Update qos limit task for kg-test failed: EditConfig err: %s",
           kRefused)},
     {Strf("Qos限速任务|kg-test|SetQosLimit Task Update Interface Qos|127.0.0.1|EditConfig err: %s",
           kRefused)},
     {{"failed", 1}},
     {"127.0.0.1 set-rate-limits running failed error"}},
};

TEST(CommitModeFaults, EachFailureEndsItsChangeAndTellsIt) {
  for (const FaultCase& c : kFaults) {
    SCOPED_TRACE(c.name);
    TaskEnv env(c.switches, std::vector<Strings>(static_cast<size_t>(c.switches), c.caps));
    SetMode(env, c.mode, c.confirm_timeout);
    c.arrange(env);
    auto changed = std::make_shared<std::mutex>();
    auto lines = std::make_shared<Strings>();
    env.sw(0).SetChangeSink([changed, lines](const std::string& line) {
      std::lock_guard lk(*changed);
      lines->push_back(line);
    });
    const size_t journal_from = Observed().Journal().size();
    std::map<std::string, double> before;
    for (const char* r : {"committed", "rolled_back", "discarded", "failed"})
      before[r] = Observed().Commits(c.task, r);

    auto tally = std::make_shared<FiringTally>();
    std::future<void> meanwhile;
    if (c.meanwhile) meanwhile = std::async(std::launch::async, [&] { c.meanwhile(env); });
    (void)env.Fire(c.task, env.Deadline(60s), 1, tally);
    if (meanwhile.valid()) meanwhile.get();

    for (int i = 0; i < c.switches; ++i) EXPECT_EQ(OpsText(env, i), c.ops[i]) << i;
    for (int i = 0; i < c.switches; ++i)
      for (const auto& rpc : env.sw(i).Rpcs("edit-config"))
        EXPECT_THAT(rpc.xml, ::testing::Not(::testing::HasSubstr(
                                 c.caps.empty() ? "<candidate/>" : "<target><running/>")));
    // A revert may follow the firing: at the session's end, at the timeout.
    EXPECT_TRUE(testing::WaitUntil([&] { return c.state(env) == c.want_state; })) << c.state(env);
    EXPECT_FALSE(env.sw(0).Transactions().CommitPending());
    EXPECT_FALSE(env.sw(0).Transactions().CandidateModified());
    if (!c.revert.empty()) {
      std::lock_guard lk(*changed);
      EXPECT_TRUE(std::any_of(lines->begin(), lines->end(), [&](const std::string& l) {
        return l.ends_with(c.revert);
      })) << Join(*lines);
    }

    ExpectLines(Told(env.Log(c.log)), c.told);
    ExpectLines(env.Alerts(), c.alerts);
    // The firing fails whenever a step's change did not commit.
    const bool failed = std::any_of(c.commits.begin(), c.commits.end(),
                                    [](const auto& kv) { return kv.first != "committed"; });
    EXPECT_EQ(tally->Troubles() > 0, failed) << tally->Troubles();

    for (const char* r : {"committed", "rolled_back", "discarded", "failed"}) {
      const auto want = c.commits.find(r);
      EXPECT_EQ(Observed().Commits(c.task, r) - before[r],
                want == c.commits.end() ? 0 : want->second)
          << r;
    }
    EXPECT_EQ(JournalSince(journal_from), c.journal);
  }
}

// The firing ends while the switch sits on an edit it has taken: the call is
// abandoned, and the firing tells no more than it would without a commit
// mode (the wrapper's time-out line has told it). Running takes the edit
// without a commit mode; a candidate's change goes with the session.
TEST(CommitModeFaults, AnAbandonedStepStaysQuiet) {
  struct Case {
    const char* mode;
    Strings caps;
    const char* ops;
    const char* state;  // running's, once the session is gone
  };
  const Case cases[] = {
      {"", {}, "get-config edit-config", "10GE1/0/1=ds2 10GE1/0/2=ds3"},
      {"candidate", {kC}, "get-config lock edit-config", "10GE1/0/1=old 10GE1/0/2=old"},
      {"confirmed", {kC, kCc11}, "get-config lock edit-config", "10GE1/0/1=old 10GE1/0/2=old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TaskEnv env(1, {c.caps});
    SetMode(env, c.mode);
    ArrangeQueue(env);
    env.sw(0).AddFault({.kind = FaultKind::kDelay, .operations = {"edit-config"}, .delay = 1s});
    const Context firing = Context::WithCancel(env.app());
    auto end = std::async(std::launch::async, [&] {
      EXPECT_TRUE(testing::WaitUntil([&] { return !env.sw(0).Rpcs("edit-config").empty(); }));
      firing.Cancel();
    });
    (void)env.Fire("QosQueue", firing);
    end.get();
    EXPECT_EQ(OpsText(env, 0), c.ops);
    EXPECT_THAT(Told(env.Log("queueTask")), IsEmpty());
    EXPECT_THAT(env.Alerts(), IsEmpty());
    EXPECT_TRUE(testing::WaitUntil([&] { return !env.sw(0).Transactions().CandidateModified(); }));
    EXPECT_EQ(Trusts(env, 0), c.state);
  }
}

// The check ------------------------------------------------------------------

// `check` resolves each switch's mode from its hello and shows it, without
// locking or committing anything; a switch that cannot serve a forced mode
// is the error a run would meet there.
TEST(CommitModeCheck, ShowsTheModeEachSwitchWouldUse) {
  struct Case {
    const char* mode;
    int status;
    std::string text;    // standard output, whole
    Strings json_modes;  // "commitMode" per switch; "-": absent
    // Per switch: read, the edit only recorded, read again; never a lock or
    // a commit. A switch that cannot serve the mode ends its step before the
    // second read.
    Strings ops = {"get-config get-config close-session", "get-config get-config close-session"};
  };
  const std::string none_cc =
      "none (commitMode confirmed needs the switch's :candidate capability)";
  const Case cases[] = {
      {"",
       kCheckPending,
       "QosQueue\n"
       "  127.0.0.1: 2 changes\n"
       "    10GE1/0/1  old → ds2\n"
       "    10GE1/0/2  old → ds3\n"
       "  127.0.0.2: 1 change\n"
       "    10GE1/0/2  old → ds3\n"
       "changes pending\n",
       {"-", "-"}},
      {"auto",
       kCheckPending,
       "QosQueue\n"
       "  127.0.0.1: 2 changes\n"
       "    commit mode: confirmed\n"
       "    10GE1/0/1  old → ds2\n"
       "    10GE1/0/2  old → ds3\n"
       "  127.0.0.2: 1 change\n"
       "    commit mode: running\n"
       "    10GE1/0/2  old → ds3\n"
       "changes pending\n",
       {"confirmed", "running"}},
      {"confirmed",
       kCheckError,
       "QosQueue\n"
       "  127.0.0.1: 2 changes\n"
       "    commit mode: confirmed\n"
       "    10GE1/0/1  old → ds2\n"
       "    10GE1/0/2  old → ds3\n"
       "  127.0.0.2: 1 change\n"
       "    commit mode: " +
           none_cc +
           "\n"
           "    10GE1/0/2  old → ds3\n"
           "  would alert: Qos队列任务 | commit | 127.0.0.2 | commitMode confirmed needs the "
           "switch's :candidate capability\n"
           "  error: 127.0.0.2: commitMode confirmed needs the switch's :candidate capability\n"
           "error\n",
       {"confirmed", none_cc},
       {"get-config get-config close-session", "get-config close-session"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    for (bool as_json : {false, true}) {
      TaskEnv env(2, {{kC, kCc11}, {}});
      SetMode(env, c.mode);
      ArrangeQueue(env);
      SetLogToStandardError(true);
      std::ostringstream out;
      const int status = CheckTasks(env.cfg(), {"QosQueue"}, as_json, out, env.app());
      SetLogToStandardError(false);
      EXPECT_EQ(status, c.status);
      if (as_json) {
        const json doc = json::parse(out.str());
        Strings modes;
        for (const json& sw : doc["tasks"][0]["switches"])
          modes.push_back(sw.contains("commitMode") ? sw["commitMode"].get<std::string>() : "-");
        EXPECT_EQ(modes, c.json_modes) << out.str();
      } else {
        EXPECT_EQ(out.str(), c.text);
      }
      for (int i = 0; i < 2; ++i) EXPECT_EQ(OpsText(env, i), c.ops[i]);
      EXPECT_THAT(env.Alerts(), IsEmpty());
    }
  }
}

}  // namespace
}  // namespace qos
