// CandidateStep against Debian's netconfd (yuma123) behind OpenSSH's sshd
// (--target=candidate): the modes in both framings, a differing read-back
// undone, a session lost after the confirmed commit and reverted by the
// timeout, a lock held by another session, a candidate left dirty. Needs
// root, like the other netconfd tests; skipped otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/strf.h"
#include "netconf/manager.h"
#include "netconf/payload.h"
#include "netconf/session.h"
#include "netconf/ssh_transport.h"
#include "netconf/transaction.h"
#include "support/netconfd_fixture.h"
#include "support/netconfd_peer.h"

namespace qos {
namespace {

using namespace std::chrono_literals;
using testing::NetconfdOptions;
using testing::NetconfdPeer;

NetconfdOptions Options(bool base10_only = false) {
  return {.yang_dir = std::string(QOS_SOURCE_DIR) + "/tests/netconf/yang",
          .target = "candidate",
          .base10_only = base10_only};
}

CandidateStep::Edits Write(int64_t cir) {
  return [cir](NetconfManager& m) { return m.SetInterfacesQosLr({{"100GE1/0/1", cir}}); };
}

// Running's rate limit of the port, as a line: "none", the value or the error.
std::string Cir(NetconfManager& m) {
  auto got = m.GetInterfacesQosLr();
  if (!got) return "error: " + got.error().text();
  return got->empty() ? "none" : std::to_string(got->front().cir);
}

CandidateStep::ReadBack ReadBack(int64_t cir) {
  return [cir](NetconfManager& m) -> Result<void> {
    std::string got = Cir(m);
    if (got == std::to_string(cir)) return Ok();
    return Fail(MakeError("running holds %s", got));
  };
}

class NetconfdTransactionTest : public testing::NetconfdFixture {
 protected:
  void SetUp() override { StartPeer(Options()); }
  static std::string Show(const TransactionReport& r) {
    return Strf("%s %s%s", CommitModeName(r.mode), CommitResultName(r.result),
                r.error ? ": " + r.error->text() : "");
  }
};

TEST_F(NetconfdTransactionTest, EveryModeCommitsInBothFramings) {
  for (bool base10_only : {false, true}) {
    SCOPED_TRACE(base10_only ? "base 1.0" : "base 1.1");
    ASSERT_TRUE(peer_->Restart(Options(base10_only)));
    auto observer = Manager();
    ASSERT_TRUE(observer);
    struct Case {
      CommitMode mode;
      int64_t cir;
      const char* want;
    };
    const Case cases[] = {
        {CommitMode::kCandidate, 100, "candidate committed"},
        {CommitMode::kConfirmed, 200, "confirmed committed"},
        {CommitMode::kAuto, 300, "confirmed committed"},
        // netconfd's running is not writable with --target=candidate.
        {CommitMode::kRunning, 400,
         "running failed: EditConfig err: netconf error: protocol operation-failed: cannot write "
         "to this configuration directly"},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(CommitModeName(k.mode));
      auto m = Manager();
      ASSERT_TRUE(m);
      // It offers validate, but a validate would make its commit a silent no-op.
      EXPECT_TRUE(m->Capabilities().OffersValidate());
      EXPECT_TRUE(m->Capabilities().validate_loses_candidate);
      CandidateStep step(*m, {.mode = k.mode});
      TransactionReport r = step.Run(Write(k.cir), ReadBack(k.cir));
      EXPECT_EQ(Show(r), k.want) << peer_->NetconfdLog();
      // Only with base 1.1 does it offer confirmed-commit:1.1, and so persist.
      EXPECT_EQ(m->Capabilities().confirmed_commit_11, !base10_only);
      EXPECT_EQ(r.persist_token.size(),
                r.mode == CommitMode::kConfirmed && !base10_only ? 32u : 0u);
      m->Close();
    }
    EXPECT_EQ(Cir(*observer), "300");
    observer->Close();
  }
}

TEST_F(NetconfdTransactionTest, ADifferingReadBackIsRolledBack) {
  auto observer = Manager(), m = Manager();
  ASSERT_TRUE(observer && m);
  ASSERT_EQ(Show(CandidateStep(*m, {.mode = CommitMode::kCandidate}).Run(Write(100), {})),
            "candidate committed");
  // The read-back expects what was not written.
  TransactionReport r =
      CandidateStep(*m, {.mode = CommitMode::kConfirmed}).Run(Write(200), ReadBack(201));
  EXPECT_EQ(Show(r),
            "confirmed rolled_back: confirmed commit rolled back by cancel-commit: read-back "
            "differs: running holds 200");
  EXPECT_EQ(Cir(*observer), "100");
  // The step left neither a lock nor changes behind.
  EXPECT_EQ(Show(CandidateStep(*observer, {.mode = CommitMode::kCandidate}).Run(Write(150), {})),
            "candidate committed");
}

// The session goes between the confirmed and the confirming commit: the
// persist token keeps the commit past the session, and the timeout reverts
// it. netconfd runs its timer only after a second without traffic on any
// session, so the observer reads at longer intervals.
TEST_F(NetconfdTransactionTest, ALostSessionIsRevertedByTheTimeout) {
  auto observer = Manager(), m = Manager();
  ASSERT_TRUE(observer && m);
  ASSERT_EQ(Show(CandidateStep(*m, {.mode = CommitMode::kCandidate}).Run(Write(100), {})),
            "candidate committed");
  TransactionReport r = CandidateStep(*m, {.mode = CommitMode::kConfirmed, .confirm_timeout = 1s})
                            .Run(Write(200), [](NetconfManager& mm) -> Result<void> {
                              mm.Close();
                              return Fail(Error("netconf session is closed"));
                            });
  EXPECT_EQ(Show(r),
            "confirmed rolled_back: confirmed commit not confirmed; the switch reverts it at its "
            "confirm timeout: netconf session is closed");
  std::string now = Cir(*observer);
  EXPECT_EQ(now, "200");
  for (int i = 0; i < 20 && now != "100"; ++i) {
    std::this_thread::sleep_for(1500ms);
    now = Cir(*observer);
  }
  EXPECT_EQ(now, "100");
}

TEST_F(NetconfdTransactionTest, AHeldLockNamesItsHolderAndADirtyCandidateIsDiscarded) {
  auto holder = Session();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Call("<lock><target><candidate/></target></lock>"));
  auto m = Manager();
  ASSERT_TRUE(m);
  TransactionReport r = CandidateStep(*m, {.mode = CommitMode::kAuto}).Run(Write(100), {});
  EXPECT_EQ(Show(r), Strf("confirmed failed: lock held by session %s: netconf error: protocol "
                          "lock-denied: lock denied",
                          holder->session_id()));
  EXPECT_EQ(r.lock_holder, holder->session_id());

  // The holder edits without committing and goes; the next step discards
  // what it left, once, and locks.
  ASSERT_TRUE(holder->Call(Strf("<unlock><target><candidate/></target></unlock>")));
  ASSERT_TRUE(holder->Call(
      Strf("<edit-config><target><candidate/></target><config>%s</config></edit-config>",
           QosIfLrEdit({{"100GE1/0/1", 999}}))));
  holder.reset();
  std::this_thread::sleep_for(500ms);
  r = CandidateStep(*m, {.mode = CommitMode::kConfirmed}).Run(Write(100), ReadBack(100));
  EXPECT_EQ(Show(r), "confirmed committed");
  EXPECT_TRUE(r.discarded_dirty_candidate);
  EXPECT_EQ(Cir(*m), "100");
}

}  // namespace
}  // namespace qos
