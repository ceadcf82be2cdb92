// CandidateStep against the simulated switch over SSH: the operations each
// commit mode sends, in order, and what running holds afterwards, when all
// goes well and when the lock, an edit, the commit, the read-back or the
// session fails.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/strf.h"
#include "netconf/manager.h"
#include "netconf/namespaces.h"
#include "netconf/transaction.h"
#include "support/temp_root.h"
#include "switch-sim/switch_sim.h"
#include "switch-sim/tables.h"

namespace qos {
namespace {

using namespace std::chrono_literals;
using switchsim::Fault;
using switchsim::FaultKind;

const std::string kC(switchsim::kCapCandidate), kCc10(switchsim::kCapConfirmedCommit10),
    kCc11(switchsim::kCapConfirmedCommit11), kV11(switchsim::kCapValidate11);

std::string RateLimit(int cir) {
  return Strf(
      "<qos xmlns=\"%s\"><qosIfQoss><qosIfLrs><qosIfLr><ifName>100GE1/0/1</ifName><cir>%d</cir>"
      "</qosIfLr></qosIfLrs></qosIfQoss></qos>",
      kNsQos, cir);
}

// The step under test: one rate limit written, then read back.
Result<void> Write200(NetconfManager& m) { return m.SetInterfacesQosLr({{"100GE1/0/1", 200}}); }
Result<void> ReadBack200(NetconfManager& m) {
  auto got = m.GetInterfacesQosLr();
  if (!got) return Fail(got.error());
  if (got->size() != 1 || (*got)[0].cir != 200) return Fail(MakeError("running holds %+v", *got));
  return Ok();
}

class CandidateStepTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> caps, std::vector<Fault> faults = {}) {
    auto sim = switchsim::SwitchSim::Start({{.address = "127.0.0.1", .capabilities = caps}});
    ASSERT_TRUE(sim) << sim.error().text();
    sim_ = std::move(*sim);
    ASSERT_TRUE(sim_->WriteKnownHosts(dir_.Sub("known_hosts")));
    ASSERT_TRUE(switchsim::WriteTable(sw().datastore(), switchsim::kRateLimitsPath,
                                      std::vector<QosIfLr>{{.if_name = "100GE1/0/1", .cir = 100}}));
    for (Fault& f : faults) sw().AddFault(std::move(f));
  }
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  switchsim::Switch& sw() { return sim_->at("127.0.0.1"); }
  std::unique_ptr<NetconfManager> Manager() {
    NetconfOptions opts{.known_hosts_file = dir_.Sub("known_hosts"), .rpc_timeout = 10s};
    auto m = NewNetconfManager("127.0.0.1", sim_->port(), "netconf", "netconf", opts);
    EXPECT_TRUE(m) << m.error().text();
    return m ? std::move(*m) : nullptr;
  }
  // The operations the switch received, in order.
  std::vector<std::string> Ops() {
    std::vector<std::string> out;
    for (const auto& r : sw().Rpcs()) out.push_back(r.operation);
    return out;
  }
  std::vector<std::string> Xml(std::string_view op) {
    std::vector<std::string> out;
    for (const auto& r : sw().Rpcs(op)) out.push_back(r.xml);
    return out;
  }
  int64_t RunningCir() {
    auto t = switchsim::ReadTable<QosIfLr>(sw().datastore(), switchsim::kRateLimitsPath);
    return t.size() == 1 ? t[0].cir : -1;
  }

  qos::testing::TempDir dir_;
  std::unique_ptr<switchsim::SwitchSim> sim_;
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(CandidateStepTest, EachModeSendsItsOperationsInOrder) {
  using OpList = std::vector<std::string>;
  const OpList kConfirmed11 = {"lock",       "edit-config", "validate", "commit",
                               "get-config", "commit",      "unlock"};
  struct Case {
    const char* name;
    std::vector<std::string> caps;
    std::vector<Fault> faults;
    CommitMode mode;
    CommitMode ran;
    CommitResult result;
    OpList ops;
    int64_t running;
    const char* error;  // "" when committed; else the error's text (prefix)
  };
  const Case cases[] = {
      {"candidate",
       {kC, kV11},
       {},
       CommitMode::kCandidate,
       CommitMode::kCandidate,
       CommitResult::kCommitted,
       {"lock", "edit-config", "validate", "commit", "unlock"},
       200,
       ""},
      {"candidate, no validate",
       {kC},
       {},
       CommitMode::kCandidate,
       CommitMode::kCandidate,
       CommitResult::kCommitted,
       {"lock", "edit-config", "commit", "unlock"},
       200,
       ""},
      {"confirmed 1.1",
       {kC, kCc11, kV11},
       {},
       CommitMode::kConfirmed,
       CommitMode::kConfirmed,
       CommitResult::kCommitted,
       kConfirmed11,
       200,
       ""},
      {"confirmed 1.0",
       {kC, kCc10},
       {},
       CommitMode::kConfirmed,
       CommitMode::kConfirmed,
       CommitResult::kCommitted,
       {"lock", "edit-config", "commit", "get-config", "commit", "unlock"},
       200,
       ""},
      {"auto, everything offered",
       {kC, kCc10, kCc11, kV11},
       {},
       CommitMode::kAuto,
       CommitMode::kConfirmed,
       CommitResult::kCommitted,
       kConfirmed11,
       200,
       ""},
      {"auto, candidate alone",
       {kC},
       {},
       CommitMode::kAuto,
       CommitMode::kCandidate,
       CommitResult::kCommitted,
       {"lock", "edit-config", "commit", "unlock"},
       200,
       ""},
      {"auto, nothing offered",
       {},
       {},
       CommitMode::kAuto,
       CommitMode::kRunning,
       CommitResult::kCommitted,
       {"edit-config"},
       200,
       ""},
      {"running, everything offered",
       {kC, kCc11, kV11},
       {},
       CommitMode::kRunning,
       CommitMode::kRunning,
       CommitResult::kCommitted,
       {"edit-config"},
       200,
       ""},
      // The read-back differs: cancel-commit under 1.1, the session's end under 1.0.
      {"read-back differs, 1.1",
       {kC, kCc11, kV11},
       {{.kind = FaultKind::kChangeRunning,
         .operations = {"commit"},
         .times = 1,
         .config = RateLimit(1)}},
       CommitMode::kConfirmed,
       CommitMode::kConfirmed,
       CommitResult::kRolledBack,
       {"lock", "edit-config", "validate", "commit", "get-config", "cancel-commit", "unlock"},
       100,
       "confirmed commit rolled back by cancel-commit: read-back differs: running holds "
       "[{IfName:100GE1/0/1 Cir:1}]"},
      {"read-back differs, 1.0",
       {kC, kCc10},
       {{.kind = FaultKind::kChangeRunning,
         .operations = {"commit"},
         .times = 1,
         .config = RateLimit(1)}},
       CommitMode::kConfirmed,
       CommitMode::kConfirmed,
       CommitResult::kRolledBack,
       {"lock", "edit-config", "commit", "get-config", "close-session"},
       100,
       "confirmed commit rolled back by closing the session: read-back differs: running holds "
       "[{IfName:100GE1/0/1 Cir:1}]"},
      {"lock held",
       {kC, kCc11},
       {{.kind = FaultKind::kLockHeld, .holder = 7}},
       CommitMode::kConfirmed,
       CommitMode::kConfirmed,
       CommitResult::kFailed,
       {"lock"},
       100,
       "lock held by session 7: netconf error: protocol lock-denied: the lock is held by session "
       "7"},
      {"dirty candidate discarded once",
       {kC, kCc11},
       {{.kind = FaultKind::kDirtyCandidate, .config = RateLimit(300)}},
       CommitMode::kConfirmed,
       CommitMode::kConfirmed,
       CommitResult::kCommitted,
       {"lock", "discard-changes", "lock", "edit-config", "commit", "get-config", "commit",
        "unlock"},
       200,
       ""},
      {"edit refused",
       {kC, kCc11, kV11},
       {switchsim::RpcErrorFault("edit-config", "refused by test")},
       CommitMode::kConfirmed,
       CommitMode::kConfirmed,
       CommitResult::kDiscarded,
       {"lock", "edit-config", "discard-changes", "unlock"},
       100,
       "EditConfig err: netconf error: application operation-failed: refused by test"},
      {"commit refused",
       {kC, kV11},
       {switchsim::RpcErrorFault("commit", "refused by test")},
       CommitMode::kCandidate,
       CommitMode::kCandidate,
       CommitResult::kDiscarded,
       {"lock", "edit-config", "validate", "commit", "discard-changes", "unlock"},
       100,
       "commit: netconf error: application operation-failed: refused by test"},
      {"confirmed forced without confirmed-commit",
       {kC},
       {},
       CommitMode::kConfirmed,
       CommitMode::kRunning,
       CommitResult::kFailed,
       {},
       100,
       "commitMode confirmed needs the switch's :confirmed-commit capability"},
      {"candidate forced without candidate",
       {kCc11, kV11},
       {},
       CommitMode::kCandidate,
       CommitMode::kRunning,
       CommitResult::kFailed,
       {},
       100,
       "commitMode candidate needs the switch's :candidate capability"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Start(k.caps, k.faults);
    auto m = Manager();
    ASSERT_TRUE(m);
    CandidateStep step(*m, {.mode = k.mode, .new_token = [] { return std::string("tok-1"); }});
    TransactionReport r = step.Run(Write200, ReadBack200);
    EXPECT_EQ(r.mode, k.ran);
    EXPECT_EQ(CommitResultName(r.result), CommitResultName(k.result));
    EXPECT_EQ(r.error ? r.error->text() : "", k.error);
    EXPECT_EQ(Ops(), k.ops);
    EXPECT_EQ(RunningCir(), k.running);
    // The step leaves the manager's edits where they were.
    EXPECT_EQ(m->EditTarget(), Datastore::kRunning);
    for (const std::string& edit : Xml("edit-config"))
      EXPECT_TRUE(Contains(edit, k.ran == CommitMode::kRunning ? "<target><running/></target>"
                                                               : "<target><candidate/></target>"))
          << edit;
    m.reset();
    sim_->Stop();
  }
}

TEST_F(CandidateStepTest, TheCommitsCarryTheirTimeoutAndPersistToken) {
  struct Case {
    std::vector<std::string> caps;
    std::vector<std::string> commits;
  };
  const Case cases[] = {
      {{kC, kCc11},
       {"<commit><confirmed/><confirm-timeout>30</confirm-timeout><persist>tok-1</persist>"
        "</commit>",
        "<commit><persist-id>tok-1</persist-id></commit>"}},
      {{kC, kCc10},
       {"<commit><confirmed/><confirm-timeout>30</confirm-timeout></commit>", "<commit/>"}},
      {{kC}, {"<commit/>"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(Strf("%v", k.caps));
    Start(k.caps);
    auto m = Manager();
    ASSERT_TRUE(m);
    CandidateStep step(*m, {.mode = CommitMode::kAuto, .confirm_timeout = 30s, .new_token = [] {
                              return std::string("tok-1");
                            }});
    TransactionReport r = step.Run(Write200, ReadBack200);
    ASSERT_FALSE(r.error) << r.error->text();
    std::vector<std::string> commits = Xml("commit");
    ASSERT_EQ(commits.size(), k.commits.size());
    for (size_t i = 0; i < commits.size(); ++i)
      EXPECT_TRUE(Contains(commits[i], k.commits[i])) << commits[i];
    m.reset();
    sim_->Stop();
  }
  // By default every commit gets a token of its own.
  const std::string a = NewPersistToken(), b = NewPersistToken();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

// The session drops right after the confirmed commit's reply: the step
// cannot confirm, and the switch reverts at the confirm timeout (the commit
// carried a persist token, so it outlives its session).
TEST_F(CandidateStepTest, ADroppedSessionIsRevertedByTheTimeout) {
  Start({kC, kCc11}, {{.kind = FaultKind::kDropAfterReply, .operations = {"commit"}, .times = 1}});
  auto m = Manager();
  ASSERT_TRUE(m);
  CandidateStep step(*m, {.mode = CommitMode::kConfirmed, .confirm_timeout = 1s});
  TransactionReport r = step.Run(Write200, ReadBack200);
  EXPECT_EQ(r.result, CommitResult::kRolledBack);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(Contains(r.error->text(),
                       "confirmed commit not confirmed; the switch reverts it at its confirm "
                       "timeout: "))
      << r.error->text();
  EXPECT_EQ(r.persist_token.size(), 32u);
  EXPECT_EQ(Ops(), (std::vector<std::string>{"lock", "edit-config", "commit"}));
  bool reverted = false;
  for (int i = 0; i < 500 && !reverted; ++i, std::this_thread::sleep_for(20ms))
    reverted = RunningCir() == 100;
  EXPECT_TRUE(reverted);
  EXPECT_FALSE(sw().Transactions().CommitPending());
}

}  // namespace
}  // namespace qos
