// The writing task bodies against Debian's netconfd (yuma123) behind
// OpenSSH's sshd with --target=candidate, in both framings: each task's
// change in candidate, confirmed and auto mode, with running read on a
// session of the test's own; the removals a base 1.0 session refuses; and
// what a real peer does with a change that does not read back as planned, a
// session lost after its confirmed commit, and a candidate another session
// holds. Needs root, like the other netconfd tests; skipped otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/records.h"
#include "base/strf.h"
#include "log/logger.h"
#include "netconf/manager.h"
#include "netconf/namespaces.h"
#include "support/netconfd_task_env.h"
#include "tasks/check.h"

namespace qos {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::NetconfdOptions;
using json = nlohmann::json;
using Strings = std::vector<std::string>;

constexpr const char* kSwip = "127.0.0.1";
constexpr const char* kModes[] = {"candidate", "confirmed", "auto"};
// What a base 1.0 session answers an nc:operation="remove".
constexpr const char* kNoRemoveUnder10 =
    "netconf error: application unknown-element: base:1.1 protocol not enabled";

NetconfdOptions Options(bool base10_only, const char* target = "candidate") {
  return {.yang_dir = std::string(QOS_SOURCE_DIR) + "/tests/netconf/yang",
          .target = target,
          .base10_only = base10_only};
}

// netconfd offers :candidate and :confirmed-commit, so auto runs confirmed.
std::string Ran(std::string_view mode) { return mode == "auto" ? "confirmed" : std::string(mode); }
std::string Committed(std::string_view mode) {
  return Ran(mode) == "confirmed"
             ? Strf("INFO [commit] %s: committed (confirmed): read back as planned, then confirmed",
                    kSwip)
             : Strf("INFO [commit] %s: committed (%s)", kSwip, mode);
}
std::string Discarded(std::string_view mode) {
  return Strf("INFO [commit] %s: discarded (%s): an edit failed; running unchanged", kSwip,
              Ran(mode));
}

// Running's qos subtree: rate limits, DS trusts, applied policies.
std::string Qos(const std::vector<QosIfLr>& limits, const std::vector<InterfaceDs>& trusts = {},
                const std::vector<QosGlobalPolicyApply>& policies = {}) {
  std::string lrs, ups, applys;
  for (const auto& l : limits)
    lrs += Strf("<qosIfLr><ifName>%s</ifName><cir>%d</cir></qosIfLr>", l.if_name, l.cir);
  for (const auto& t : trusts)
    ups += Strf("<qosIfTrustUp><ifName>%s</ifName><dsName>%s</dsName></qosIfTrustUp>", t.if_name,
                t.ds_name);
  for (const auto& p : policies)
    applys += Strf(
        "<qosGlobalPolicyApply><policyName>%s</policyName><direction>%s</direction>"
        "</qosGlobalPolicyApply>",
        p.policy_name, p.direction);
  return testing::Replaced(
      kNsQos, "qos",
      Strf("<qosIfQoss><qosIfLrs>%s</qosIfLrs><qosIfTrustUps>%s</qosIfTrustUps></qosIfQoss>"
           "<qosGlobalCfgs><qosGlobalPolicyApplys>%s</qosGlobalPolicyApplys></qosGlobalCfgs>",
           lrs, ups, applys));
}
std::string NoAcl() { return testing::Replaced(kNsAcl, "acl", ""); }

json Core(double gb, const Strings& uplinks) {
  return json::array({{{"kg_group", "kg-test"},
                       {"switch_name", "core-1"},
                       {"switch_type", 1},
                       {"switch_IP", kSwip},
                       {"high_gb", gb},
                       {"uplink_ports", uplinks}}});
}
json DsAnswer(const std::vector<std::pair<std::string, std::string>>& interfaces) {
  json list = json::array();
  for (const auto& [name, ds] : interfaces) list.push_back({{"name", name}, {"ds", ds}});
  return {{"kg_group", "kg-test"},
          {"switches", json::array({{{"swip", kSwip},
                                     {"switch_name", "access-1"},
                                     {"switch_type", "access"},
                                     {"interfaces", list}}})}};
}
json Burst(const Strings& ip, const Strings& ipv6) {
  return {{"kg_group", "kg-srv"},
          {"switch_name", "core-1"},
          {"switch_type", 1},
          {"switch_IP", kSwip},
          {"ip", ip},
          {"ipv6", ipv6}};
}
json PortStatus(const std::string& port, const std::string& status, double bandwidth) {
  return {{"kg_group", "kg-srv"},
          {"switch_name", "core-1"},
          {"switch_type", 1},
          {"switch_IP", kSwip},
          {"ports",
           json::array({{{"uplink_port", port}, {"status", status}, {"bandwidth", bandwidth}}})}};
}

class NetconfdTasks : public testing::NetconfdTaskFixture {
 protected:
  // A fresh env on the peer, in commit mode `mode`.
  void ModeEnv(const char* mode) {
    NewEnv();
    env_->cfg().netconf_user_config.commit_mode = mode;
  }
  Result<void> Fire(const std::string& task) { return env_->Fire(task, env_->Deadline(30s)); }
  // What `qos-agent check TASK` prints (its log lines, on standard error, dropped).
  std::string Check(const std::string& task) {
    SetLogToStandardError(true);
    ::testing::internal::CaptureStderr();
    std::ostringstream out;
    CheckTasks(env_->cfg(), {task}, false, out, env_->app());
    (void)::testing::internal::GetCapturedStderr();
    SetLogToStandardError(false);
    return out.str();
  }
  Strings CommitLines(const std::string& log) const {
    Strings out;
    for (const std::string& line : env_->Log(log))
      if (line.find("[commit]") != std::string::npos) out.push_back(line);
    return out;
  }

  // A table of running, read on a session of the test's own: one line per
  // entry, sorted.
  template <class Row>
  Strings Held(const std::function<Result<std::vector<Row>>(NetconfManager&)>& read,
               const std::function<std::string(const Row&)>& show) {
    auto m = Manager();
    if (!m) return {"no session"};
    auto rows = read(*m);
    m->Close();
    if (!rows) return {"error: " + rows.error().text()};
    Strings out;
    for (const Row& r : *rows) out.push_back(show(r));
    std::sort(out.begin(), out.end());
    return out;
  }
  Strings Limits() {
    return Held<QosIfLr>([](NetconfManager& m) { return m.GetInterfacesQosLr(); },
                         [](const QosIfLr& r) { return Strf("%s %d", r.if_name, r.cir); });
  }
  Strings Trusts() {
    return Held<InterfaceDs>([](NetconfManager& m) { return m.GetInterfaceDsLevel(); },
                             [](const InterfaceDs& r) { return r.if_name + " " + r.ds_name; });
  }
  Strings Policies() {
    return Held<QosGlobalPolicyApply>(
        [](NetconfManager& m) { return m.GetGlobalTrafficPolicy(); },
        [](const QosGlobalPolicyApply& r) { return r.policy_name + " " + r.direction; });
  }
  Strings Acl() {
    Strings v4 = Held<AclRuleAdv4>(
        [](NetconfManager& m) { return m.GetIpv4AclGroup(); },
        [](const AclRuleAdv4& r) { return "v4 " + r.acl_rule_name + " " + r.acl_source_ip; });
    Strings v6 = Held<AclRuleAdv6>(
        [](NetconfManager& m) { return m.GetIpv6AclGroup(); },
        [](const AclRuleAdv6& r) { return "v6 " + r.acl_rule_name + " " + r.acl_source_ip; });
    v4.insert(v4.end(), v6.begin(), v6.end());
    return v4;
  }
};

class NetconfdTasksTest : public NetconfdTasks, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { StartTaskPeer(Options(Base10())); }
  bool Base10() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Framings, NetconfdTasksTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Base10" : "Base11"; });

TEST_P(NetconfdTasksTest, QosLimitRaisesTheUplinksInEveryMode) {
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    ModeEnv(mode);
    Seed(Qos({{"100GE1/0/1", 1000}, {"100GE1/0/2", 1000}, {"GE1/0/9", 5}}));
    env_->AnswerData(kPathGetHighGb, Core(2, {"100GE1/0/1", "100GE1/0/2"}));
    // The check names the mode the hello leads to and changes nothing.
    EXPECT_THAT(Check("QosLimit"), HasSubstr("\n    commit mode: " + Ran(mode) + "\n"));
    EXPECT_THAT(Limits(), ElementsAre("100GE1/0/1 1000", "100GE1/0/2 1000", "GE1/0/9 5"));
    ASSERT_TRUE(Fire("QosLimit"));
    EXPECT_THAT(Limits(), ElementsAre("100GE1/0/1 1000000", "100GE1/0/2 1000000", "GE1/0/9 5"));
    EXPECT_THAT(CommitLines("limitTask"), ElementsAre(Committed(mode)));
    EXPECT_THAT(env_->Log("limitTask"),
                Contains("INFO SetQosLimit Task completed successfully for kg-test"));
    EXPECT_THAT(env_->Alerts(), IsEmpty());
  }
}

TEST_P(NetconfdTasksTest, QosQueueWritesTheWantedTrustsInEveryMode) {
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    ModeEnv(mode);
    Seed(Qos({}, {{"10GE1/0/1", "default"}, {"10GE1/0/2", "ds1"}, {"10GE1/0/9", "keep"}}));
    env_->AnswerData(kPathGetInterfaceDs, DsAnswer({{"10GE1/0/1", "ds1"}, {"10GE1/0/2", "ds1"}}));
    ASSERT_TRUE(Fire("QosQueue"));
    EXPECT_THAT(Trusts(), ElementsAre("10GE1/0/1 ds1", "10GE1/0/2 ds1", "10GE1/0/9 keep"));
    EXPECT_THAT(CommitLines("queueTask"), ElementsAre(Committed(mode)));
    EXPECT_THAT(env_->Alerts(), IsEmpty());
  }
}

// A first write adds rules only; the rewrite after it removes them, which a
// base 1.0 session refuses: the change is discarded before its commit.
TEST_P(NetconfdTasksTest, QosAclIpGroupWritesAndRewritesTheAcl) {
  const Strings first = {"v4 rule_1 10.0.0.1", "v4 rule_2 10.0.0.2", "v6 rule_1 2001:db8::1"};
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    ModeEnv(mode);
    Seed(NoAcl());
    env_->AnswerData(kPathGetBusinessBurstIp, Burst({"10.0.0.1", "10.0.0.2"}, {"2001:db8::1"}));
    ASSERT_TRUE(Fire("QosAclIpGroup"));
    EXPECT_EQ(Acl(), first);

    env_->AnswerData(kPathGetBusinessBurstIp, Burst({"10.0.0.3"}, {}));
    ASSERT_TRUE(Fire("QosAclIpGroup"));
    if (!Base10()) {
      EXPECT_THAT(Acl(), ElementsAre("v4 rule_1 10.0.0.3"));
      EXPECT_THAT(CommitLines("setQosBurstIp"), ElementsAre(Committed(mode), Committed(mode)));
      EXPECT_THAT(env_->Alerts(), IsEmpty());
      continue;
    }
    EXPECT_EQ(Acl(), first);
    EXPECT_THAT(CommitLines("setQosBurstIp"), ElementsAre(Committed(mode), Discarded(mode)));
    const std::string refused = Strf(
        "ERROR [setIpv4AndIpv6] 删除IPv4 ACL规则失败, kgName: kg-srv, swip: %s, error: "
        "设置 IPv4 ACL 失败: %s",
        kSwip, kNoRemoveUnder10);
    const Strings log = env_->Log("setQosBurstIp");
    auto at = std::find(log.begin(), log.end(), refused);
    ASSERT_NE(at, log.end()) << ::testing::PrintToString(log);
    EXPECT_NE(std::find(at, log.end(), Discarded(mode)), log.end()) << "after the edit's line";
    EXPECT_THAT(env_->Alerts(),
                ElementsAre(Strf("Qos突发IP任务|kg-srv|setIpv4AndIpv6 删除IPv4 ACL规则|%s|设置 "
                                 "IPv4 ACL 失败: %s",
                                 kSwip, kNoRemoveUnder10)));
  }
}

// The rate limit and the policies are two steps, each one change; the
// withdraw is a removal, which a base 1.0 session refuses.
TEST_P(NetconfdTasksTest, QosGlobalPolicyAppliesAndWithdrawsInEveryMode) {
  const Strings applied = {"PBR_100GE1/0/1 inbound", "V6_PBR_100GE1/0/1 inbound"};
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    ModeEnv(mode);
    Seed(Qos({{"100GE1/0/1", 1000}}, {}, {{"OTHER_POLICY", "outbound"}}));
    env_->AnswerData(kPathGetUplinkPortBurstStatus, PortStatus("100GE1/0/1", "2", 3));
    ASSERT_TRUE(Fire("QosGlobalPolicy"));
    EXPECT_THAT(Limits(), ElementsAre("100GE1/0/1 3000000"));
    EXPECT_THAT(Policies(), ElementsAre("OTHER_POLICY outbound", applied[0], applied[1]));

    env_->AnswerData(kPathGetUplinkPortBurstStatus, PortStatus("100GE1/0/1", "1", 3));
    auto withdrawn = Fire("QosGlobalPolicy");
    if (!Base10()) {
      ASSERT_TRUE(withdrawn) << withdrawn.error().text();
      EXPECT_THAT(Policies(), ElementsAre("OTHER_POLICY outbound"));
      EXPECT_THAT(CommitLines("setGlobalPolicy"),
                  ElementsAre(Committed(mode), Committed(mode), Committed(mode)));
      EXPECT_THAT(env_->Alerts(), IsEmpty());
      continue;
    }
    ASSERT_FALSE(withdrawn);
    EXPECT_THAT(Policies(), ElementsAre("OTHER_POLICY outbound", applied[0], applied[1]));
    EXPECT_THAT(CommitLines("setGlobalPolicy"),
                ElementsAre(Committed(mode), Committed(mode), Discarded(mode)));
    EXPECT_THAT(env_->Log("setGlobalPolicy"),
                Contains(Strf("ERROR kgName: kg-srv,removeGlobalTrafficPolicy %s failed: "
                              "RemoveGlobalTrafficPolicy err: %s",
                              kSwip, kNoRemoveUnder10)));
    EXPECT_THAT(env_->Alerts(),
                ElementsAre(Strf("Qos分时限速任务|kg-srv|setGlobalTrafficPolicies task "
                                 "removeGlobalTrafficPolicy|%s|RemoveGlobalTrafficPolicy err: %s",
                                 kSwip, kNoRemoveUnder10)));
  }
}

// netconfd keeps no leading or trailing blanks in a leaf it stores: a port
// named "100GE1/0/2 " is written to 100GE1/0/2, and the read-back finds no
// such port as planned. The confirmed commit is undone: by cancel-commit
// under base 1.1, by the end of the session under 1.0.
TEST_P(NetconfdTasksTest, AChangeThatDoesNotReadBackAsPlannedIsRolledBack) {
  ModeEnv("confirmed");
  Seed(Qos({{"100GE1/0/1", 1000}, {"100GE1/0/2", 1000}}));
  env_->AnswerData(kPathGetHighGb, Core(2, {"100GE1/0/1", "100GE1/0/2 "}));
  ASSERT_TRUE(Fire("QosLimit"));
  const std::string why = Strf(
      "confirmed commit rolled back by %s: read-back differs: read back without 100GE1/0/2  "
      "where CIR 1000000 was written",
      Base10() ? "closing the session" : "cancel-commit");
  EXPECT_THAT(CommitLines("limitTask"),
              ElementsAre(Strf("ERROR [commit] %s: rolled back (confirmed): %s", kSwip, why)));
  EXPECT_THAT(env_->Alerts(), ElementsAre(Strf("Qos限速任务|kg-test|commit|%s|%s", kSwip, why)));
  Strings now = Limits();
  for (int i = 0; i < 100 && now != Strings{"100GE1/0/1 1000", "100GE1/0/2 1000"}; ++i) {
    std::this_thread::sleep_for(50ms);
    now = Limits();
  }
  EXPECT_THAT(now, ElementsAre("100GE1/0/1 1000", "100GE1/0/2 1000"));
}

// The read-back's answer, every rule just written, is larger than the
// agent accepts: the call fails and the agent closes the session between the
// confirmed and the confirming commit. netconfd reverts the change itself:
// at the confirm timeout under base 1.1 (the persist token keeps it past the
// session; netconfd runs the timer only after a second without traffic, so
// the test reads at longer intervals), at the session's end under 1.0.
TEST_P(NetconfdTasksTest, ASessionLostAfterTheConfirmedCommitIsRevertedByTheSwitch) {
  ModeEnv("confirmed");
  auto& nc = env_->cfg().netconf_user_config;
  nc.confirm_timeout = 1;
  nc.max_message_bytes = 1500;
  Seed(NoAcl());
  const Strings ips = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
  env_->AnswerData(kPathGetBusinessBurstIp, Burst(ips, {}));
  ASSERT_TRUE(Fire("QosAclIpGroup"));
  const std::string why = Strf(
      "confirmed commit not confirmed; the switch reverts it %s: read back IPv4 ACL rules: "
      "failed to get ACL group: NETCONF message larger than 1500 bytes",
      Base10() ? "as the session ends" : "at its confirm timeout");
  EXPECT_THAT(CommitLines("setQosBurstIp"),
              ElementsAre(Strf("ERROR [commit] %s: rolled back (confirmed): %s", kSwip, why)));
  EXPECT_THAT(env_->Alerts(), ElementsAre(Strf("Qos突发IP任务|kg-srv|commit|%s|%s", kSwip, why)));
  Strings now = Acl();
  if (!Base10()) {
    EXPECT_EQ(now.size(), ips.size()) << "in running until the timeout";
  }
  const auto interval = Base10() ? 50ms : 1500ms;
  for (int i = 0; i < 20 && !now.empty(); ++i) {
    std::this_thread::sleep_for(interval);
    now = Acl();
  }
  EXPECT_THAT(now, IsEmpty());
}

TEST_P(NetconfdTasksTest, ACandidateLockedByAnotherSessionFailsTheStep) {
  ModeEnv("auto");
  Seed(Qos({}, {{"10GE1/0/1", "default"}}));
  auto holder = Session();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Call("<lock><target><candidate/></target></lock>"));
  env_->AnswerData(kPathGetInterfaceDs, DsAnswer({{"10GE1/0/1", "ds1"}}));
  EXPECT_FALSE(Fire("QosQueue"));
  const std::string why =
      Strf("lock held by session %s: netconf error: protocol lock-denied: lock denied",
           holder->session_id());
  EXPECT_THAT(CommitLines("queueTask"),
              ElementsAre(Strf("ERROR [commit] %s: failed (confirmed): %s", kSwip, why)));
  EXPECT_THAT(env_->Alerts(), ElementsAre(Strf("Qos队列任务|kg-test|commit|%s|%s", kSwip, why)));
  EXPECT_THAT(Trusts(), ElementsAre("10GE1/0/1 default"));
}

// netconfd with --target=running offers no candidate: auto writes running
// as without a commit mode; a mode that needs the candidate fails the step.
// The check tells each in advance.
class NetconfdRunningTargetTest : public NetconfdTasks {
 protected:
  void SetUp() override { StartTaskPeer(Options(false, "running")); }
};

TEST_F(NetconfdRunningTargetTest, AutoWritesRunningAndTheCandidateModesFail) {
  struct Case {
    const char* mode;
    const char* limit;  // running's afterwards
    std::string line;
    std::string check;  // the check's commit mode
  };
  const Case cases[] = {
      {"auto", "100GE1/0/1 2000000",
       Strf("INFO [commit] %s: committed (running: the switch offers no :candidate)", kSwip),
       "running"},
      {"candidate", "100GE1/0/1 1000",
       Strf("ERROR [commit] %s: failed (candidate): commitMode candidate needs the switch's "
            ":candidate capability",
            kSwip),
       "none (commitMode candidate needs the switch's :candidate capability)"},
      {"confirmed", "100GE1/0/1 1000",
       Strf("ERROR [commit] %s: failed (confirmed): commitMode confirmed needs the switch's "
            ":candidate capability",
            kSwip),
       "none (commitMode confirmed needs the switch's :candidate capability)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ModeEnv(c.mode);
    Seed(Qos({{"100GE1/0/1", 1000}}));
    env_->AnswerData(kPathGetHighGb, Core(2, {"100GE1/0/1"}));
    EXPECT_THAT(Check("QosLimit"), HasSubstr("\n    commit mode: " + c.check + "\n"));
    ASSERT_TRUE(Fire("QosLimit"));
    EXPECT_THAT(Limits(), ElementsAre(c.limit));
    EXPECT_THAT(CommitLines("limitTask"), ElementsAre(c.line));
  }
}

}  // namespace
}  // namespace qos
