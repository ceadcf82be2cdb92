// The transaction operations without a switch: their request bytes, what a
// hello's capabilities offer and which commit mode follows, and how lock
// replies read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strf.h"
#include "netconf/op_results.h"
#include "netconf/requests.h"
#include "netconf/session.h"
#include "netconf/transaction.h"
#include "netconf/xml_scan.h"

namespace qos {
namespace {

// Whole strings are compared, so element order and the absence of whitespace are pinned along with
// the content.
TEST(TransactionRequestsTest, Bytes) {
  struct Case {
    std::string got, want;
  };
  // Fields a row leaves out keep their defaults, and some rows exist to pin those: UnlockReq{}
  // targets running, while ValidateReq{} reads from candidate. Text values are escaped, as "a<b"
  // becoming a&lt;b shows, but config goes in as markup: "<x/>" arrives unchanged inside <config>.
  const Case cases[] = {
      {RequestXml(LockReq{.target = "candidate"}), "<lock><target><candidate/></target></lock>"},
      {RequestXml(UnlockReq{}), "<unlock><target><running/></target></unlock>"},
      {RequestXml(ValidateReq{}), "<validate><source><candidate/></source></validate>"},
      {RequestXml(CommitReq{}), "<commit/>"},
      {RequestXml(CommitReq{.confirmed = true}), "<commit><confirmed/></commit>"},
      {RequestXml(CommitReq{.confirmed = true, .confirm_timeout = 120, .persist = "a<b"}),
       "<commit><confirmed/><confirm-timeout>120</confirm-timeout><persist>a&lt;b</persist>"
       "</commit>"},
      // A timeout or token without confirmed is not a confirmed commit's.
      {RequestXml(CommitReq{.confirm_timeout = 5, .persist = "x"}), "<commit/>"},
      {RequestXml(CommitReq{.persist_id = "t1"}), "<commit><persist-id>t1</persist-id></commit>"},
      {RequestXml(CancelCommitReq{}), "<cancel-commit/>"},
      {RequestXml(CancelCommitReq{.persist_id = "t1"}),
       "<cancel-commit><persist-id>t1</persist-id></cancel-commit>"},
      {RequestXml(DiscardChangesReq{}), "<discard-changes/>"},
      // Today's edit (target running) is unchanged; the candidate differs only there.
      {RequestXml(EditConfigReq{.default_operation = "merge", .config = "<x/>"}),
       "<edit-config><target><running/></target><default-operation>merge</default-operation>"
       "<config><x/></config></edit-config>"},
      {RequestXml(EditConfigReq{.target = std::string(DatastoreName(Datastore::kCandidate)),
                                .default_operation = "merge",
                                .config = "<x/>"}),
       "<edit-config><target><candidate/></target><default-operation>merge</default-operation>"
       "<config><x/></config></edit-config>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Each row's capability list goes through FromHello once, and the one result is then resolved
// under all four wanted modes.
TEST(SwitchCapabilitiesTest, FromHelloAndTheModeThatFollows) {
  // Held as std::string so that rows can append to them, as in c + "?x=1" or c + "x".
  const std::string c(kCapCandidateUrn), cc10(kCapConfirmedCommit10Urn),
      cc11(kCapConfirmedCommit11Urn), v10(kCapValidate10Urn), wr(kCapWritableRunningUrn);
  struct Case {
    std::vector<std::string> caps;
    const char* offered;  // candidate, confirmed-commit, validate as c/C/V, "-" when absent
    // A mode name in every row, as auto settles for what is offered: confirmed with both candidate
    // and confirmed-commit, candidate with candidate alone, running without candidate even if
    // confirmed-commit is there.
    const char* auto_mode;
    const char* candidate_mode;  // ResolveCommitMode(kCandidate): mode or error
    // Mode or error again. Candidate is checked before confirmed-commit: {cc11, v10} lacks only
    // candidate and {} lacks both, yet both rows get the :candidate error.
    const char* confirmed_mode;
  };
  // The message names the mode that was asked for, so the same missing capability needs two texts.
  const char* const kNoCandidate = "commitMode candidate needs the switch's :candidate capability";
  const char* const kNoCandidateF = "commitMode confirmed needs the switch's :candidate capability";
  const Case cases[] = {
      {{}, "---", "running", kNoCandidate, kNoCandidateF},
      {{wr, std::string(kCapBase11)}, "---", "running", kNoCandidate, kNoCandidateF},
      {{c},
       "c--",
       "candidate",
       "candidate",
       "commitMode confirmed needs the switch's :confirmed-commit capability"},
      {{c, cc10}, "cC-", "confirmed", "candidate", "confirmed"},
      {{c, cc11, v10}, "cCV", "confirmed", "candidate", "confirmed"},
      {{cc11, v10}, "-CV", "running", kNoCandidate, kNoCandidateF},
      // Parameters after '?' do not hide a capability; a longer name is another one.
      {{c + "?x=1", cc10 + "?y"}, "cC-", "confirmed", "candidate", "confirmed"},
      {{c + "x", "urn:ietf:params:netconf:capability:confirmed-commit:1.2"},
       "---",
       "running",
       kNoCandidate,
       kNoCandidateF},
  };
  // Flattens the result to one string, so a single column can hold either a mode name or an error
  // text.
  auto mode = [](CommitMode wanted, const SwitchCapabilities& caps) {
    auto m = ResolveCommitMode(wanted, caps);
    return m ? std::string(CommitModeName(*m)) : m.error().text();
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(Strf("%v", k.caps));
    const SwitchCapabilities caps = SwitchCapabilities::FromHello(k.caps);
    // One character per capability in a fixed order: {c, cc10} gives "cC-". Either version of
    // confirmed-commit counts as C.
    const std::string offered = {caps.candidate ? 'c' : '-',
                                 caps.OffersConfirmedCommit() ? 'C' : '-',
                                 caps.OffersValidate() ? 'V' : '-'};
    EXPECT_EQ(offered, k.offered);
    EXPECT_EQ(mode(CommitMode::kAuto, caps), k.auto_mode);
    // Running has no column because it resolves in every row, including those whose hello lacks
    // the writable-running capability.
    EXPECT_EQ(mode(CommitMode::kRunning, caps), "running");
    EXPECT_EQ(mode(CommitMode::kCandidate, caps), k.candidate_mode);
    EXPECT_EQ(mode(CommitMode::kConfirmed, caps), k.confirmed_mode);
  }
  // OffersConfirmedCommit() is true for 1.0 and 1.1 alike, so this flag is what tells them apart.
  EXPECT_TRUE(SwitchCapabilities::FromHello({cc11}).confirmed_commit_11);
  EXPECT_FALSE(SwitchCapabilities::FromHello({cc10}).confirmed_commit_11);
  // Set from a module URI in the hello rather than from a NETCONF capability; a list of plain
  // capabilities leaves it off.
  EXPECT_TRUE(SwitchCapabilities::FromHello(
                  {"http://netconfcentral.org/ns/yuma-proc?module=yuma-proc&revision=2012-10-10"})
                  .validate_loses_candidate);
  EXPECT_FALSE(SwitchCapabilities::FromHello({c, cc11, v10}).validate_loses_candidate);

  // Each name must survive parsing and printing. The ASSERT stops the test before *m is read from
  // a failed result.
  for (const char* name : {"running", "candidate", "confirmed", "auto"}) {
    auto m = ParseCommitMode(name);
    ASSERT_TRUE(m);
    EXPECT_EQ(CommitModeName(*m), name);
  }
  // Matching is case-sensitive, and the message quotes the input as given.
  EXPECT_EQ(ParseCommitMode("Confirmed").error().text(), "unknown commitMode \"Confirmed\"");
}

// Wraps inner in an rpc-reply and fills children by scanning r.text itself, because the children
// carry offsets into that text. If the scan fails, the test is marked failed and the reply comes
// back without children.
RpcReply Reply(const std::string& inner) {
  RpcReply r{.text = Strf("<rpc-reply xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\" "
                          "message-id=\"1\">%s</rpc-reply>",
                          inner)};
  auto env = ScanEnvelope(r.text);
  EXPECT_TRUE(env) << env.error().text();
  if (env) r.children = env->children;
  return r;
}

// The type is fixed to protocol and the message to "m", hence the "protocol lock-denied: m" in the
// expected texts. info is inserted as raw markup, so pass a complete error-info element or "".
std::string RpcError(const char* tag, const char* info, const char* severity = "error") {
  // The arguments follow the order of the markup, with severity before info, which is not the
  // order of the parameters.
  return Strf(
      "<rpc-error><error-type>protocol</error-type><error-tag>%s</error-tag>"
      "<error-severity>%s</error-severity><error-message xml:lang=\"en\">m</error-message>%s"
      "</rpc-error>",
      tag, severity, info);
}

TEST(LockReplyTest, HolderDirtyAndFailures) {
  struct Case {
    std::string reply;
    const char* want;  // kind and holder, or the error
  };
  // The error-tag decides the kind: lock-denied is held, resource-denied is dirty, and another tag
  // such as invalid-value is an error. The holder is trimmed, so " 7 " reads as 7, and a
  // lock-denied without error-info is still held, with an empty holder.
  const Case cases[] = {
      {"<ok/>", "locked"},
      {RpcError("lock-denied", "<error-info><session-id> 7 </session-id></error-info>"),
       "held by 7: netconf error: protocol lock-denied: m"},
      // Other error-info children and prefixes do not matter.
      {RpcError("lock-denied",
                "<error-info><x:bad-element xmlns:x=\"u\">y</x:bad-element>"
                "<nc:session-id xmlns:nc=\"urn:ietf:params:xml:ns:netconf:base:1.0\">12"
                "</nc:session-id></error-info>"),
       "held by 12: netconf error: protocol lock-denied: m"},
      {RpcError("lock-denied", ""), "held by : netconf error: protocol lock-denied: m"},
      // Held by something that is not a NETCONF session.
      {RpcError("lock-denied", "<error-info><session-id>0</session-id></error-info>"),
       "held by 0: netconf error: protocol lock-denied: m"},
      {RpcError("resource-denied", ""), "dirty: netconf error: protocol resource-denied: m"},
      // A warning before the ok is not a refusal; one before the error is passed over.
      {RpcError("lock-denied", "", "warning") + "<ok/>", "locked"},
      {RpcError("in-use", "", "warning") + RpcError("resource-denied", ""),
       "dirty: netconf error: protocol resource-denied: m"},
      {RpcError("invalid-value", ""), "error: netconf error: protocol invalid-value: m"},
      {"<data/>", "error: rpc-reply holds <data> where ok was expected"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reply);
    // Held and dirty are successful results that carry the switch's refusal; got itself fails only
    // for a reply that is none of the three outcomes. That is why got is tested before got->kind
    // is read.
    auto got = LockReplyResult(Reply(k.reply));
    std::string text;
    if (!got)
      text = "error: " + got.error().text();
    else if (got->kind == LockOutcome::kLocked)
      text = "locked";
    else if (got->kind == LockOutcome::kHeld)
      text = Strf("held by %s: %s", got->holder, got->refusal.text());
    else
      text = "dirty: " + got->refusal.text();
    EXPECT_EQ(text, k.want);
  }
}

}  // namespace
}  // namespace qos
