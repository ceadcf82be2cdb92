// The simulated switch's transactions: locks, the candidate, commit,
// confirmed commit with its timeout and persist token, cancel-commit,
// discard-changes, validate, the capabilities that offer them and the faults
// that break them. Several engines on one switch are several sessions; the
// last tests run the same over SSH with the agent's own session.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/strf.h"
#include "netconf/namespaces.h"
#include "netconf/session.h"
#include "netconf/ssh_transport.h"
#include "support/temp_root.h"
#include "switch-sim/engine.h"
#include "switch-sim/scenario.h"
#include "switch-sim/switch_sim.h"
#include "switch-sim/tables.h"

namespace qos::switchsim {
namespace {

using namespace std::chrono_literals;

// The message-id is a fixed "1" because Handle takes one request at a time and Outcome never looks
// at the id.
std::string Rpc(const std::string& inner) {
  return Strf("<rpc message-id=\"1\" xmlns=\"%s\">%s</rpc>", kNsBase, inner);
}

// Names the same interface that the fixtures seed with cir 100, so a merge changes that row
// instead of adding a second one, and expected values stay a single "100GE1/0/1=N".
std::string RateLimit(int cir) {
  return Strf(
      "<qos xmlns=\"%s\"><qosIfQoss><qosIfLrs><qosIfLr><ifName>100GE1/0/1</ifName><cir>%d</cir>"
      "</qosIfLr></qosIfLrs></qosIfQoss></qos>",
      kNsQos, cir);
}

// The target is used as an element name, so "candidate" becomes <target><candidate/></target>. An
// unoffered or unknown datastore name therefore reaches the engine as well-formed XML and tests
// its own refusal.
std::string Edit(const char* target, int cir) {
  return Strf(
      "<edit-config><target><%s/></target><default-operation>merge</default-operation>"
      "<config>%s</config></edit-config>",
      target, RateLimit(cir));
}
// The filter names only the qos element with nothing inside it, which in a subtree filter selects
// everything below it, so Outcome can see whichever rate limits are there.
std::string Read(const char* source) {
  return Strf(
      "<get-config><source><%s/></source><filter type=\"subtree\"><qos xmlns=\"%s\"/></filter>"
      "</get-config>",
      source, kNsQos);
}
std::string Lock(const char* target) { return Strf("<lock><target><%s/></target></lock>", target); }
std::string Unlock(const char* target) {
  return Strf("<unlock><target><%s/></target></unlock>", target);
}
// The extra text is raw XML placed after <confirmed/>, for instance a confirm-timeout followed by
// Persist("p"). Left empty, it gives a confirmed commit with neither its own timeout nor a token.
std::string Confirmed(const std::string& more = "") {
  return "<commit><confirmed/>" + more + "</commit>";
}
// Sets the token inside a confirmed commit; PersistId below quotes it in a later commit or
// cancel-commit. The two elements are not interchangeable.
std::string Persist(const char* token) { return Strf("<persist>%s</persist>", token); }
std::string PersistId(const char* token) { return Strf("<persist-id>%s</persist-id>", token); }

// What a reply says, shortly: "ok"; "error-tag" (with " session-id N" when
// error-info names one) for each rpc-error; or, for data, the rate limits in it.
std::string Outcome(const std::string& reply) {
  pugi::xml_document doc;
  // Unparsable text comes back with a prefix rather than failing here, so the caller's comparison
  // fails and prints the raw reply.
  if (!doc.load_string(reply.c_str())) return "not XML: " + reply;
  pugi::xml_node r = doc.document_element();
  if (r.child("ok")) return "ok";
  std::string out;
  // Errors are joined in document order with "; ", so a reply with two of them cannot pass for a
  // reply with one.
  for (pugi::xml_node e : r.children("rpc-error")) {
    if (!out.empty()) out += "; ";
    out += e.child_value("error-tag");
    if (pugi::xml_node id = e.child("error-info").child("session-id"))
      out += Strf(" session-id %s", id.text().get());
  }
  // pugixml compares names as written and does not resolve namespaces, so these lookups rely on
  // the reply using unprefixed element names. One row with cir 200 yields "100GE1/0/1=200".
  if (pugi::xml_node data = r.child("data")) {
    for (pugi::xml_node lr : data.child("qos").child("qosIfQoss").child("qosIfLrs").children())
      out +=
          Strf("%s%s=%s", out.empty() ? "" : " ", lr.child_value("ifName"), lr.child_value("cir"));
    // An empty data element reads as "none", which keeps it apart from a reply with no ok, error
    // or data, reported as "?: " and the full text below.
    if (out.empty()) out = "none";
  }
  return out.empty() ? "?: " + reply : out;
}

// Rate limits in running, as Outcome shows them.
std::string RunningOf(Switch& sw) {
  // Reads the datastore directly instead of sending a get-config, so the check goes through no
  // session and cannot use up a fault set for an rpc.
  std::string out;
  for (const QosIfLr& r : ReadTable<QosIfLr>(sw.datastore(), kRateLimitsPath))
    out += Strf("%s%s=%d", out.empty() ? "" : " ", r.if_name, r.cir);
  return out.empty() ? "none" : out;
}

bool Eventually(const std::function<bool()>& done) {
  // The sleep sits in the loop's increment, so the first check is immediate and a condition that
  // already holds costs nothing. 1000 rounds of 20 ms give up after roughly 20 seconds, well
  // beyond the one-second confirm-timeout waited for below.
  for (int i = 0; i < 1000; ++i, std::this_thread::sleep_for(20ms))
    if (done()) return true;
  return false;
}

// Reset takes its list by value, so moving from that copy leaves this shared one intact for the
// next test.
const std::vector<std::string> kAllCapabilities = {
    std::string(kCapCandidate), std::string(kCapConfirmedCommit10),
    std::string(kCapConfirmedCommit11), std::string(kCapValidate11)};

// One step of a session script: session 'A', 'B' or 'C' sends rpc (kEnd:
// the session ends and the letter stands for a new session from then on)
// and gets `want`; `running` is what running holds afterwards.
constexpr const char* kEnd = "";
// Run takes an empty rpc as the session's end and then ignores want, but it still checks running,
// since ending a session can revert a commit.
struct Step {
  char session;
  std::string rpc;
  const char* want;
  const char* running;
};

// Runs transaction scripts straight against the engine, without SSH. One Switch holds the state
// that up to three Engines, its sessions, compete for. Reset builds a fresh switch with a known
// rate limit, Session creates engines on demand, and Run plays a list of steps, comparing the
// reply and the running datastore after each. Steps build on one another, so inserting or
// reordering one changes what the later ones should expect.
class TransactionsTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(kAllCapabilities); }
  void Reset(std::vector<std::string> caps, std::vector<Fault> faults = {}) {
    // The engines were built on the switch that is about to be replaced, so they are destroyed
    // before it.
    for (auto& e : sessions_) e.reset();
    sw_ = std::make_unique<Switch>(SwitchConfig{.capabilities = std::move(caps)});
    // This row is the starting point "100GE1/0/1=100" that the scripts assume. A failed assertion
    // here returns from Reset only, not from the test that called it.
    ASSERT_TRUE(WriteTable(sw_->datastore(), kRateLimitsPath,
                           std::vector<QosIfLr>{{.if_name = "100GE1/0/1", .cir = 100}}));
    for (Fault& f : faults) sw_->AddFault(std::move(f));
  }
  // The letter indexes the array, 'A' as 0 up to 'C' as 2, and other letters would run outside it.
  // An engine is made on first use, so tests that expect a particular session-id must touch the
  // sessions in the right order first.
  Engine& Session(char name) {
    auto& e = sessions_[name - 'A'];
    if (!e) e = std::make_unique<Engine>(*sw_);
    return *e;
  }
  void Run(const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      SCOPED_TRACE(
          Strf("step %d: %s %s", i + 1, std::string(1, s.session), s.rpc.empty() ? "ends" : s.rpc));
      if (s.rpc.empty()) {
        // End runs the session's closing effects on the switch, such as releasing locks. Emptying
        // the slot then makes the next use of the letter build a new engine with no ties to the
        // old one.
        Session(s.session).End();
        sessions_[s.session - 'A'].reset();
      } else {
        EXPECT_EQ(Outcome(Session(s.session).Handle(Rpc(s.rpc)).text), s.want);
      }
      // Checked after refused requests too, so an operation that reports an error but still
      // changes running is caught at that very step.
      EXPECT_EQ(RunningOf(*sw_), s.running);
    }
  }

  // Declared before the engines so that it is destroyed after them.
  std::unique_ptr<Switch> sw_;
  std::unique_ptr<Engine> sessions_[3];
};

TEST_F(TransactionsTest, LocksCandidateCommitAndDiscard) {
  // The comma operator evaluates left to right, so A is created first; the denials below that name
  // session 1 depend on it.
  Session('A'), Session('B');  // session-ids 1 and 2
  Run({
      {'A', Lock("candidate"), "ok", "100GE1/0/1=100"},
      {'B', Lock("candidate"), "lock-denied session-id 1", "100GE1/0/1=100"},
      {'A', Lock("candidate"), "lock-denied session-id 1", "100GE1/0/1=100"},
      {'B', Edit("candidate", 150), "in-use", "100GE1/0/1=100"},
      {'B', "<discard-changes/>", "in-use", "100GE1/0/1=100"},
      {'A', Edit("candidate", 200), "ok", "100GE1/0/1=100"},
      {'A', Read("candidate"), "100GE1/0/1=200", "100GE1/0/1=100"},
      {'B', Read("running"), "100GE1/0/1=100", "100GE1/0/1=100"},
      {'A', "<validate><source><candidate/></source></validate>", "ok", "100GE1/0/1=100"},
      // Another session's lock on running holds the commit back, and running's edits.
      {'B', Lock("running"), "ok", "100GE1/0/1=100"},
      {'A', "<commit/>", "in-use", "100GE1/0/1=100"},
      {'A', Edit("running", 1), "in-use", "100GE1/0/1=100"},
      {'B', Unlock("running"), "ok", "100GE1/0/1=100"},
      {'B', Unlock("candidate"), "operation-failed", "100GE1/0/1=100"},
      {'A', "<commit/>", "ok", "100GE1/0/1=200"},
      {'A', Read("candidate"), "100GE1/0/1=200", "100GE1/0/1=200"},
      // discard-changes, and unlocking, throw the candidate's changes away.
      {'A', Edit("candidate", 300), "ok", "100GE1/0/1=200"},
      {'A', "<discard-changes/>", "ok", "100GE1/0/1=200"},
      {'A', Read("candidate"), "100GE1/0/1=200", "100GE1/0/1=200"},
      {'A', Edit("candidate", 400), "ok", "100GE1/0/1=200"},
      {'A', Unlock("candidate"), "ok", "100GE1/0/1=200"},
      {'B', Read("candidate"), "100GE1/0/1=200", "100GE1/0/1=200"},
      // Changes without a lock outlive their session, and keep the lock
      // from anyone until they are discarded.
      {'A', Edit("candidate", 500), "ok", "100GE1/0/1=200"},
      {'A', kEnd, "", "100GE1/0/1=200"},
      {'B', Read("candidate"), "100GE1/0/1=500", "100GE1/0/1=200"},
      {'B', Lock("candidate"), "resource-denied", "100GE1/0/1=200"},
      {'B', "<discard-changes/>", "ok", "100GE1/0/1=200"},
      {'B', Lock("candidate"), "ok", "100GE1/0/1=200"},
      // A lock holder's end takes its locks and its candidate changes along.
      {'B', Lock("running"), "ok", "100GE1/0/1=200"},
      {'B', Edit("candidate", 600), "ok", "100GE1/0/1=200"},
      {'B', kEnd, "", "100GE1/0/1=200"},
      {'C', Read("candidate"), "100GE1/0/1=200", "100GE1/0/1=200"},
      {'C', Lock("candidate"), "ok", "100GE1/0/1=200"},
      {'C', Lock("running"), "ok", "100GE1/0/1=200"},
      {'C', Lock("startup"), "invalid-value", "100GE1/0/1=200"},
  });
}

TEST_F(TransactionsTest, ConfirmedCommitIsConfirmedCancelledOrUndone) {
  // A must be the first session, because B's attempt to lock running is expected to name session 1
  // as the one in its way.
  Session('A'), Session('B');
  // Follow the follow-up case by its numbers: 300 is confirmed, then 310 and 320 are committed as
  // confirmed commits, and one cancel returns to 300, not to 310. Later, 500 outlives A only
  // because it was committed with a token, and cancelling it by that token returns to 300 again.
  Run({
      {'A', Edit("candidate", 200), "ok", "100GE1/0/1=100"},
      {'A', Confirmed("<confirm-timeout>600</confirm-timeout>"), "ok", "100GE1/0/1=200"},
      // Only its own session may confirm or cancel it.
      {'B', "<commit/>", "in-use", "100GE1/0/1=200"},
      {'B', "<cancel-commit/>", "operation-failed", "100GE1/0/1=200"},
      {'B', Lock("running"), "lock-denied session-id 1", "100GE1/0/1=200"},
      {'A', "<cancel-commit/>", "ok", "100GE1/0/1=100"},
      {'A', "<cancel-commit/>", "operation-failed", "100GE1/0/1=100"},
      {'A', Edit("candidate", 300), "ok", "100GE1/0/1=100"},
      {'A', Confirmed(), "ok", "100GE1/0/1=300"},
      {'A', "<commit/>", "ok", "100GE1/0/1=300"},
      {'A', "<cancel-commit/>", "operation-failed", "100GE1/0/1=300"},
      // A follow-up confirmed commit keeps the first one's point to go back to.
      {'A', Edit("candidate", 310), "ok", "100GE1/0/1=300"},
      {'A', Confirmed(), "ok", "100GE1/0/1=310"},
      {'A', Edit("candidate", 320), "ok", "100GE1/0/1=310"},
      {'A', Confirmed(), "ok", "100GE1/0/1=320"},
      {'A', "<cancel-commit/>", "ok", "100GE1/0/1=300"},
      // Without a persist token, the end of its session undoes it.
      {'A', Edit("candidate", 400), "ok", "100GE1/0/1=300"},
      {'A', Confirmed(), "ok", "100GE1/0/1=400"},
      {'A', kEnd, "", "100GE1/0/1=300"},
      // With one, it outlives its session; whoever names the token decides.
      {'A', Edit("candidate", 500), "ok", "100GE1/0/1=300"},
      {'A', Confirmed(Persist("t1")), "ok", "100GE1/0/1=500"},
      {'A', kEnd, "", "100GE1/0/1=500"},
      {'B', "<commit/>", "in-use", "100GE1/0/1=500"},
      {'B', "<commit>" + PersistId("t2") + "</commit>", "invalid-value", "100GE1/0/1=500"},
      {'B', "<cancel-commit/>", "missing-element", "100GE1/0/1=500"},
      {'B', "<cancel-commit>" + PersistId("t2") + "</cancel-commit>", "invalid-value",
       "100GE1/0/1=500"},
      {'B', "<cancel-commit>" + PersistId("t1") + "</cancel-commit>", "ok", "100GE1/0/1=300"},
      {'B', Edit("candidate", 600), "ok", "100GE1/0/1=300"},
      {'B', Confirmed(Persist("t3")), "ok", "100GE1/0/1=600"},
      {'C', "<commit>" + PersistId("t3") + "</commit>", "ok", "100GE1/0/1=600"},
      {'C', "<commit>" + PersistId("t3") + "</commit>", "operation-failed", "100GE1/0/1=600"},
      {'C', Confirmed("<confirm-timeout>0</confirm-timeout>"), "invalid-value", "100GE1/0/1=600"},
  });
}

TEST_F(TransactionsTest, TheTimeoutRevertsAConfirmedCommitNotConfirmedInTime) {
  std::vector<std::string> lines;
  std::mutex mu;
  // Set after SetUp has seeded the table, so the lines collected come from this script alone. The
  // mutex is there because the timeout's line can arrive from another thread while the test is
  // running.
  sw_->SetChangeSink([&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  });
  // The token keeps the commit independent of its session, and A stays open anyway, so nothing but
  // the one-second timeout can undo it.
  Run({
      {'A', Edit("candidate", 200), "ok", "100GE1/0/1=100"},
      {'A', Confirmed("<confirm-timeout>1</confirm-timeout>" + Persist("p")), "ok",
       "100GE1/0/1=200"},
  });
  EXPECT_TRUE(Eventually([&] { return RunningOf(*sw_) == "100GE1/0/1=100"; }));
  EXPECT_FALSE(sw_->Transactions().CommitPending());
  // After the revert no commit is pending, so even the right token is refused, and with
  // operation-failed rather than the invalid-value that a wrong token gets.
  EXPECT_EQ(Outcome(Session('A').Handle(Rpc("<commit>" + PersistId("p") + "</commit>")).text),
            "operation-failed");
  std::lock_guard lock(mu);
  // Exactly two lines: the change to 200, and one for the revert as a whole. The row's return to
  // 100 gets no cir line of its own.
  EXPECT_EQ(lines, (std::vector<std::string>{"[127.0.0.1] qos: qosIfLr 100GE1/0/1 cir 200",
                                             "[127.0.0.1] commit: confirmed commit reverted "
                                             "(timeout)"}));
}

TEST_F(TransactionsTest, CapabilitiesOfferTheOperations) {
  const std::string c = std::string(kCapCandidate), cc10 = std::string(kCapConfirmedCommit10),
                    v10 = std::string(kCapValidate10);
  struct Case {
    std::vector<std::string> caps;
    std::string rpc;
    const char* want;
  };
  // The kind of refusal matters as well as the refusal. A missing capability makes a whole
  // operation unsupported, makes a datastore name an invalid value, and makes a parameter such as
  // <confirmed/> an unknown element. Confirmed-commit 1.0 allows the plain form, while persist and
  // cancel-commit are refused under it.
  const Case cases[] = {
      // What a switch offers by default: running only.
      {{}, "<commit/>", "operation-not-supported"},
      {{}, "<discard-changes/>", "operation-not-supported"},
      {{}, "<cancel-commit/>", "operation-not-supported"},
      {{}, "<validate><source><running/></source></validate>", "operation-not-supported"},
      {{}, Edit("candidate", 1), "invalid-value"},
      {{}, Lock("candidate"), "invalid-value"},
      {{}, Lock("running"), "ok"},
      {{c}, "<commit/>", "ok"},
      {{c}, Confirmed(), "unknown-element"},
      {{c}, "<validate><source><candidate/></source></validate>", "operation-not-supported"},
      {{c, cc10}, Confirmed(), "ok"},
      {{c, cc10}, Confirmed(Persist("x")), "unknown-element"},
      {{c, cc10}, "<cancel-commit/>", "operation-not-supported"},
      {{c, v10}, "<validate><source><candidate/></source></validate>", "ok"},
      {{c, v10}, "<validate><source><config/></source></validate>", "ok"},
      {{v10}, "<validate><source><candidate/></source></validate>", "invalid-value"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(Strf("%v %s", k.caps, k.rpc));
    // A fresh switch for each row keeps a lock or a pending confirmed commit left by one row from
    // deciding the next.
    Reset(k.caps);
    std::string hello = Session('A').Hello().text;
    for (const std::string& cap : k.caps)
      EXPECT_NE(hello.find("<capability>" + cap + "</capability>"), std::string::npos);
    // The base protocol URNs begin with urn:ietf:params:netconf:base:, so they do not match this
    // prefix and a plain switch may still announce them.
    if (k.caps.empty()) {
      EXPECT_EQ(hello.find("urn:ietf:params:netconf:capability:"), std::string::npos);
    }
    EXPECT_EQ(Outcome(Session('A').Handle(Rpc(k.rpc)).text), k.want);
  }
}

TEST_F(TransactionsTest, FaultsRefuseTheLockAndTheCommitAndChangeWhatWasCommitted) {
  // Holder 7 is no session of this test, so seeing it in the denial shows that the id came from
  // the fault. With times at 1, the second lock attempt goes through.
  Reset(kAllCapabilities,
        {{.kind = FaultKind::kLockHeld, .operations = {"get", "lock"}, .times = 1, .holder = 7}});
  Run({
      {'A', Read("running"), "100GE1/0/1=100", "100GE1/0/1=100"},  // not a lock: not counted
      {'A', Lock("candidate"), "lock-denied session-id 7", "100GE1/0/1=100"},
      {'A', Lock("candidate"), "ok", "100GE1/0/1=100"},
  });

  // The injected error must leave the candidate alone: 200 is still there after the refusal, and
  // repeating the commit applies it without a new edit.
  Reset(kAllCapabilities, {RpcErrorFault("commit", "refused by test", 1)});
  Run({
      {'A', Edit("candidate", 200), "ok", "100GE1/0/1=100"},
      {'A', "<commit/>", "operation-failed", "100GE1/0/1=100"},
      {'A', Read("candidate"), "100GE1/0/1=200", "100GE1/0/1=100"},
      {'A', "<commit/>", "ok", "100GE1/0/1=200"},
  });

  // The switch writes a value of its own over what was committed: a read
  // back differs from what was sent.
  Reset(kAllCapabilities, {{.kind = FaultKind::kChangeRunning,
                            .operations = {"commit"},
                            .times = 1,
                            .config = RateLimit(1)}});
  // The confirmed commit of 200 ends with running at 1, and cancelling goes back to 100, the value
  // from before the commit, not to 200. The fault is then used up, so the second confirmed commit
  // leaves 200 in place.
  Run({
      {'A', Edit("candidate", 200), "ok", "100GE1/0/1=100"},
      {'A', Confirmed(), "ok", "100GE1/0/1=1"},
      {'A', "<cancel-commit/>", "ok", "100GE1/0/1=100"},
      {'A', Edit("candidate", 200), "ok", "100GE1/0/1=100"},
      {'A', Confirmed(), "ok", "100GE1/0/1=200"},
  });
  // A refused rpc is not followed by the change.
  Reset(kAllCapabilities, {{.kind = FaultKind::kChangeRunning, .config = RateLimit(1)},
                           RpcErrorFault("edit-config", "refused by test")});
  // Running stays at 100: 200 would mean the refused edit was applied, and 1 that the
  // change-running fault fired after it.
  Run({{'A', Edit("running", 200), "operation-failed", "100GE1/0/1=100"}});
}

TEST(TransactionsScenarioTest, CapabilitiesAndTransactionFaultsFromAScenario) {
  // Mixes short capability names with one full URN; both forms must come out of the parser as full
  // URNs, as the comparison below shows.
  auto sc = ParseScenario(Strf(R"(
switches:
  - address: 127.0.0.1
    capabilities: [candidate:1.0, "%s", validate:1.1]
    rateLimits: [{ifName: 100GE1/0/1, cir: 100}]
    faults:
      - {kind: lock-held, holder: 12, times: 1}
      - {kind: drop-after-reply, operations: [commit]}
      - {kind: change-running, operations: [commit], config: '%s'}
      - {kind: dirty-candidate, config: '%s'}
)",
                               kCapConfirmedCommit11, RateLimit(1), RateLimit(300)));
  ASSERT_TRUE(sc) << sc.error().text();
  // A reference into the parsed scenario, so sc has to stay alive and unchanged for as long as s
  // is used.
  const SwitchScenario& s = sc->switches[0];
  EXPECT_EQ(s.config.capabilities, (std::vector<std::string>{std::string(kCapCandidate),
                                                             std::string(kCapConfirmedCommit11),
                                                             std::string(kCapValidate11)}));
  ASSERT_EQ(s.faults.size(), 4u);
  EXPECT_EQ(s.faults[0].holder, 12u);
  EXPECT_EQ(s.faults[2].config, RateLimit(1));

  Switch sw(s.config);
  ASSERT_TRUE(Populate(sw, s));
  EXPECT_EQ(sw.Faults().size(), 3u);  // the dirty candidate is state, not a fault kept
  EXPECT_TRUE(sw.Transactions().CandidateModified());
  Engine e(sw);
  EXPECT_EQ(Outcome(e.Handle(Rpc(Read("candidate"))).text), "100GE1/0/1=300");
  // Two different refusals in a row: the first comes from the lock-held fault, which fires once,
  // and the second from the candidate's unsaved 300. Only after discard-changes can the lock be
  // had.
  EXPECT_EQ(Outcome(e.Handle(Rpc(Lock("candidate"))).text), "lock-denied session-id 12");
  EXPECT_EQ(Outcome(e.Handle(Rpc(Lock("candidate"))).text), "resource-denied");
  EXPECT_EQ(Outcome(e.Handle(Rpc("<discard-changes/>")).text), "ok");
  EXPECT_EQ(Outcome(e.Handle(Rpc(Lock("candidate"))).text), "ok");
  // The whole reply is kept because the drop-after-reply fault shows in its close flag, while the
  // text still says ok.
  Reply commit = e.Handle(Rpc("<commit/>"));
  EXPECT_EQ(Outcome(commit.text), "ok");
  EXPECT_TRUE(commit.close);
  // The candidate was discarded back to 100, so the commit itself brought nothing new; the 1 was
  // written by the change-running fault.
  EXPECT_EQ(RunningOf(sw), "100GE1/0/1=1");

  struct Bad {
    const char* yaml;
    const char* error;
  };
  const Bad bad[] = {
      {"switches: [{address: 127.0.0.1, capabilities: [rollback:1.0]}]",
       "line 1: unknown capability rollback:1.0"},
      {"switches: [{address: 127.0.0.1, capabilities: candidate}]",
       "line 1: capabilities must be a list"},
      {"switches: [{address: 127.0.0.1, faults: [{kind: change-running, config: '<qos'}]}]",
       "line 1: config is not XML: <qos"},
  };
  for (const Bad& b : bad) {
    auto r = ParseScenario(b.yaml);
    ASSERT_FALSE(r) << b.yaml;
    EXPECT_EQ(r.error().text(), b.error);
  }
  // Scenario text that names no module is refused when the switch is loaded.
  auto no_module = ParseScenario(
      "switches: [{address: 127.0.0.1, capabilities: [candidate:1.0], faults: [{kind: "
      "dirty-candidate, config: '<nothing/>'}]}]");
  // Parsing succeeds because the config is well-formed XML; the unknown module shows only when
  // Populate applies it to a switch.
  ASSERT_TRUE(no_module);
  Switch other(no_module->switches[0].config);
  EXPECT_FALSE(Populate(other, no_module->switches[0]));
}

// Over SSH with the agent's own session: the holder named across sessions,
// and a session dropped after its confirmed commit.
class TransactionsOverSshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = SwitchSim::Start({{.address = "127.0.0.1", .capabilities = kAllCapabilities}});
    ASSERT_TRUE(sim) << sim.error().text();
    sim_ = std::move(*sim);
    // Written before the first dial, since Open passes this file to DialSsh as the known hosts to
    // check the switch against.
    ASSERT_TRUE(sim_->WriteKnownHosts(dir_.Sub("known_hosts")));
    ASSERT_TRUE(WriteTable(sw().datastore(), kRateLimitsPath,
                           std::vector<QosIfLr>{{.if_name = "100GE1/0/1", .cir = 100}}));
  }
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  Switch& sw() { return sim_->at("127.0.0.1"); }
  // Returns null after recording a failure, because gtest's fatal assertions cannot be used in a
  // function that returns a value. Callers must assert the result before using it.
  std::unique_ptr<NetconfSession> Open() {
    auto t = DialSsh({.host = "127.0.0.1",
                      .port = sim_->port(),
                      .username = "netconf",
                      .password = "netconf",
                      .known_hosts_file = dir_.Sub("known_hosts")});
    EXPECT_TRUE(t) << t.error().text();
    if (!t) return nullptr;
    auto s = NetconfSession::Open(std::move(*t), 10s);
    EXPECT_TRUE(s) << s.error().text();
    return s ? std::move(*s) : nullptr;
  }
  // Any successful reply becomes "ok" and its data is dropped, so a read through here shows only
  // whether the call worked, not what running holds.
  static std::string Call(NetconfSession& s, const std::string& op) {
    auto r = s.Call(op);
    return r ? "ok" : r.error().text();
  }

  qos::testing::TempDir dir_;
  std::unique_ptr<SwitchSim> sim_;
};

TEST_F(TransactionsOverSshTest, LockHolderAndDroppedSessions) {
  auto a = Open(), b = Open();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Call(*a, Lock("candidate")), "ok");
  // The expected id is taken from the session itself, so the test does not depend on how the
  // switch numbers its connections.
  EXPECT_EQ(
      Call(*b, Lock("candidate")),
      Strf("netconf error: protocol lock-denied: the lock is held by session %s", a->session_id()));
  EXPECT_EQ(Call(*a, Edit("candidate", 200)), "ok");
  // The switch drops the connection right after answering the confirmed
  // commit: the read-back fails, and with no persist token the switch goes
  // back to what it held before.
  sw().AddFault({.kind = FaultKind::kDropAfterReply, .operations = {"commit"}, .times = 2});
  // Uses the first of the fault's two firings; c's confirmed commit below uses the second, so b's
  // confirming commit at the end is not followed by a drop.
  EXPECT_EQ(Call(*a, Confirmed()), "ok");
  EXPECT_NE(Call(*a, Read("running")), "ok");
  // Polled because the revert follows the end of a's session on the switch's side, which is not
  // synchronised with the failed read here.
  EXPECT_TRUE(Eventually([&] { return RunningOf(sw()) == "100GE1/0/1=100"; }));
  EXPECT_EQ(Call(*b, Lock("candidate")), "ok");  // the lock went with its session
  // Releases the candidate again; otherwise c's edit below would be refused as in-use.
  EXPECT_EQ(Call(*b, Unlock("candidate")), "ok");

  // With a persist token the commit outlives the dropped session and a new
  // session confirms it.
  auto c = Open();
  ASSERT_TRUE(c);
  EXPECT_EQ(Call(*c, Edit("candidate", 300)), "ok");
  // Ten minutes is far longer than the test runs, so the timeout cannot revert the commit before b
  // confirms it.
  EXPECT_EQ(Call(*c, Confirmed("<confirm-timeout>600</confirm-timeout>" + Persist("tok"))), "ok");
  EXPECT_NE(Call(*c, Read("running")), "ok");
  // Session b did not make this commit and may confirm it only by quoting the token. Its own
  // connection was never dropped, since neither firing of the fault was on one of its commits.
  EXPECT_EQ(Call(*b, "<commit>" + PersistId("tok") + "</commit>"), "ok");
  // No polling is needed: confirming leaves running as it was and only clears the pending state
  // checked next.
  EXPECT_EQ(RunningOf(sw()), "100GE1/0/1=300");
  EXPECT_FALSE(sw().Transactions().CommitPending());
}

}  // namespace
}  // namespace qos::switchsim
