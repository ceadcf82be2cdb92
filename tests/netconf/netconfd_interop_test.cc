// The agent's NETCONF operations against Debian's netconfd (yuma123) behind
// OpenSSH's sshd, with YANG modules of ours for the subtrees the agent reads
// and writes (tests/netconf/yang): a server nobody here wrote checks every
// payload against a schema. Then what netconfd offers for changes made whole:
// candidate, locks, validate, confirmed commit with persist, cancel-commit.
// Needs root (the peer adds a throw-away user and runs sshd); skipped
// otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/strf.h"
#include "netconf/manager.h"
#include "netconf/namespaces.h"
#include "netconf/payload.h"
#include "netconf/session.h"
#include "netconf/ssh_transport.h"
#include "support/netconfd_fixture.h"
#include "support/netconfd_peer.h"

namespace qos {
namespace {

using namespace std::chrono_literals;
using testing::NetconfdOptions;
using testing::NetconfdPeer;

NetconfdOptions Options(std::string target = "running", bool base10_only = false) {
  return {.yang_dir = std::string(QOS_SOURCE_DIR) + "/tests/netconf/yang",
          .target = std::move(target),
          .base10_only = base10_only};
}

template <class T>
std::string Show(const Result<T>& r) {
  return r ? Strf("%+v", *r) : "error: " + r.error().text();
}
std::string Show(const Result<void>& r) { return r ? "ok" : "error: " + r.error().text(); }

// The state tables the agent reads with get: config in our modules, so that
// netconfd can hold them without instrumentation of its own.
std::string StateTables() {
  return Strf(
      "<system xmlns=\"%s\"><systemInfo><productVer>V200R019C10SPC800</productVer></systemInfo>"
      "</system>"
      "<arp xmlns=\"%s\"><arpTables>"
      "<arpTable><ipAddr>10.1.1.1</ipAddr><vrfName>_public_</vrfName><macAddr>00e0-fc00-0001"
      "</macAddr><styleType>dynamic</styleType><ifName>Vlanif10</ifName><slotId>1</slotId>"
      "<work-if-name>10GE1/0/1</work-if-name></arpTable>"
      "<arpTable><ipAddr>10.1.1.2</ipAddr><vrfName>vpn1</vrfName><macAddr>00e0-fc00-0002"
      "</macAddr><styleType>static</styleType><ifName>Vlanif20</ifName><slotId>2</slotId>"
      "<work-if-name>10GE1/0/2</work-if-name></arpTable></arpTables></arp>"
      "<mac xmlns=\"%s\"><vlanFdbDynamics>"
      "<vlanFdbDynamic><slotId>1</slotId><vlanId>10</vlanId><macAddress>00e0-fc00-0001"
      "</macAddress><macType>dynamic</macType><outIfName>10GE1/0/7</outIfName>"
      "<learnedPeriod>0</learnedPeriod></vlanFdbDynamic>"
      "<vlanFdbDynamic><slotId>1</slotId><vlanId>20</vlanId><macAddress>00e0-fc00-0002"
      "</macAddress><macType>dynamic</macType><outIfName>10GE1/0/8</outIfName>"
      "<learnedPeriod>30</learnedPeriod></vlanFdbDynamic></vlanFdbDynamics></mac>"
      "<acl xmlns=\"%s\"><aclGroups><aclGroup><aclNumOrName>3001</aclNumOrName><aclRuleAdv4s>"
      "<aclRuleAdv4><aclRuleName>rule_1</aclRuleName><aclRuleID>1</aclRuleID>"
      "<aclSourceIp>9.9.9.9</aclSourceIp></aclRuleAdv4></aclRuleAdv4s></aclGroup></aclGroups>"
      "</acl>",
      kNsSystem, kNsArp, kNsMac, kNsAcl);
}

class NetconfdTest : public testing::NetconfdFixture {
 protected:
  void SetUp() override { StartPeer(Options()); }
  static std::string Call(NetconfSession& s, const std::string& op) {
    auto r = s.Call(op);
    return r ? "ok" : r.error().text();
  }
  static bool Offers(const NetconfSession& s, std::string_view cap) {
    return std::ranges::find(s.server_capabilities(), cap) != s.server_capabilities().end();
  }
};

// Every read and write the agent makes today (running datastore), in both
// framings, accepted by a YANG engine and read back as written.
TEST_F(NetconfdTest, TheAgentsOperationsPassTheYangEngineInBothFramings) {
  for (bool base10_only : {false, true}) {
    SCOPED_TRACE(base10_only ? "base 1.0" : "base 1.1");
    ASSERT_TRUE(peer_->Restart(Options("running", base10_only)));
    {
      auto s = Session();
      ASSERT_TRUE(s);
      EXPECT_EQ(s->framing(), base10_only ? Framing::kEndOfMessage : Framing::kChunked);
      EXPECT_TRUE(Offers(*s, "urn:ietf:params:netconf:capability:writable-running:1.0"));
      (void)s->Close();
    }
    auto m = Manager();
    ASSERT_TRUE(m);
    ASSERT_EQ(Show(m->EditConfig(StateTables())), "ok") << peer_->NetconfdLog();
    EXPECT_EQ(Show(m->GetDeviceVersion()), "V200R019C10SPC800");

    const std::string odd = "GE1/0/9&<x>\"'";
    EXPECT_EQ(Show(m->SetInterfacesQosLr({{"100GE1/0/1", 3333333}, {"100GE1/0/2", 5}, {odd, 1}})),
              "ok");
    EXPECT_EQ(Show(m->SetInterfacesQosLr({{"100GE1/0/2", 7}})), "ok");
    EXPECT_EQ(Show(m->SetInterfacesQosLr({})), "ok");
    EXPECT_EQ(
        Show(m->GetInterfacesQosLr()),
        "[{IfName:100GE1/0/1 Cir:3333333} {IfName:100GE1/0/2 Cir:7} {IfName:" + odd + " Cir:1}]");
    EXPECT_EQ(Show(m->SetInterfacesDsLevel({{"10GE1/0/1", "default"}, {"10GE1/0/2", "ds&1"}})),
              "ok");
    EXPECT_EQ(Show(m->SetInterfacesDsLevel({{"10GE1/0/1", "ds2"}})), "ok");
    EXPECT_EQ(Show(m->GetInterfaceDsLevel()),
              "[{IfName:10GE1/0/1 DsName:ds2} {IfName:10GE1/0/2 DsName:ds&1}]");

    const std::vector<QosGlobalPolicyApply> both = {{"PBR_100GE1/0/1", "inbound"},
                                                    {"PBR_100GE1/0/2", "inbound"}};
    // The "remove" operation came with base 1.1 (base 1.0 has merge,
    // replace, create, delete and none): on a base 1.0 session netconfd
    // refuses every removal the agent sends.
    auto removed = [&](const char* prefix) {
      return base10_only ? Strf(
                               "error: %snetconf error: application unknown-element: base:1.1 "
                               "protocol not enabled",
                               prefix)
                         : std::string("ok");
    };
    EXPECT_EQ(Show(m->SetGlobalTrafficPolicy(both)), "ok");
    EXPECT_EQ(Show(m->RemoveGlobalTrafficPolicy({both[0]})),
              removed("RemoveGlobalTrafficPolicy err: "));
    EXPECT_EQ(Show(m->GetGlobalTrafficPolicy()),
              base10_only ? "[{PolicyName:PBR_100GE1/0/1 Direction:inbound} "
                            "{PolicyName:PBR_100GE1/0/2 Direction:inbound}]"
                          : "[{PolicyName:PBR_100GE1/0/2 Direction:inbound}]");

    EXPECT_EQ(Show(m->SetIpv4AclRules("3000", {"10.0.0.1", "10.0.0.2"})), "ok");
    auto v4 = m->GetIpv4AclGroup();
    EXPECT_EQ(Show(v4),
              "[{AclRuleName:rule_1 AclRuleID:1 AclAction:permit AclLogFlag:false AclProtocol:0 "
              "AclSourceIp:10.0.0.1 AclSrcWild:0.0.0.0 AclDestIp:0.0.0.0 "
              "AclDestWild:255.255.255.255 VrfName:_public_ AclTtlExpired:false "
              "AclProtocolZero:false} "
              "{AclRuleName:rule_2 AclRuleID:2 AclAction:permit AclLogFlag:false AclProtocol:0 "
              "AclSourceIp:10.0.0.2 AclSrcWild:0.0.0.0 AclDestIp:0.0.0.0 "
              "AclDestWild:255.255.255.255 VrfName:_public_ AclTtlExpired:false "
              "AclProtocolZero:false}]");
    ASSERT_TRUE(v4);
    EXPECT_EQ(Show(m->RemoveIpv4AclRules("3000", *v4)), removed("设置 IPv4 ACL 失败: "));
    EXPECT_EQ(Show(m->GetIpv4AclGroup()), base10_only ? Show(v4) : "[]");
    EXPECT_EQ(Show(m->SetIpv6AclRules("3000", {"2001:db8::5", "2001:db8::6"})), "ok");
    auto v6 = m->GetIpv6AclGroup();
    EXPECT_EQ(Show(v6),
              "[{AclRuleName:rule_1 AclRuleID:1 AclAction:permit AclLogFlag:false AclProtocol:0 "
              "AclSourceIp:2001:db8::5 AclSrcWild:128 VrfName:_public_ AclSrcMaskMode: "
              "AclDestMaskMode: AclHoPort:false} "
              "{AclRuleName:rule_2 AclRuleID:2 AclAction:permit AclLogFlag:false AclProtocol:0 "
              "AclSourceIp:2001:db8::6 AclSrcWild:128 VrfName:_public_ AclSrcMaskMode: "
              "AclDestMaskMode: AclHoPort:false}]");
    ASSERT_TRUE(v6);
    EXPECT_EQ(Show(m->RemoveIpv6AclRules("3000", *v6)), removed("设置 IPv6 ACL 失败: "));
    EXPECT_EQ(Show(m->GetIpv6AclGroup()), base10_only ? Show(v6) : "[]");

    EXPECT_EQ(Show(m->GetArpTable("10.1.1.2")),
              "[{IpAddr:10.1.1.2 MacAddr:00e0-fc00-0002 StyleType:static IfName:Vlanif20 "
              "SlotId:2 WorkIfName:10GE1/0/2}]");
    EXPECT_EQ(Show(m->GetArpTable("")),
              "[{IpAddr:10.1.1.1 MacAddr:00e0-fc00-0001 StyleType:dynamic IfName:Vlanif10 "
              "SlotId:1 WorkIfName:10GE1/0/1} "
              "{IpAddr:10.1.1.2 MacAddr:00e0-fc00-0002 StyleType:static IfName:Vlanif20 "
              "SlotId:2 WorkIfName:10GE1/0/2}]");
    EXPECT_EQ(Show(m->GetArpTableForSwitch6850("")),
              "[{IpAddr:10.1.1.1 VrfName:_public_ MacAddr:00e0-fc00-0001 StyleType:dynamic "
              "IfName:Vlanif10} "
              "{IpAddr:10.1.1.2 VrfName:vpn1 MacAddr:00e0-fc00-0002 StyleType:static "
              "IfName:Vlanif20}]");
    EXPECT_EQ(Show(m->GetMacAddress("00e0-fc00-0002")),
              "[{SlotId:1 VlanId:20 MacAddress:00e0-fc00-0002 MacType:dynamic "
              "OutIfName:10GE1/0/8 LearnedPeriod:30}]");
    EXPECT_EQ(Show(m->GetMacAddress("")),
              "[{SlotId:1 VlanId:10 MacAddress:00e0-fc00-0001 MacType:dynamic "
              "OutIfName:10GE1/0/7 LearnedPeriod:0} "
              "{SlotId:1 VlanId:20 MacAddress:00e0-fc00-0002 MacType:dynamic "
              "OutIfName:10GE1/0/8 LearnedPeriod:30}]");

    // The engine does check: what the modules do not allow is refused.
    auto refused = m->SetIpv4AclRules("3000", {"10.0.0.300"});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("invalid-value"), std::string::npos)
        << refused.error().text();
    m->Close();
  }
}

// Many sessions, each answered at once: a hello and the first rpc that
// reach netconfd in one read leave the rpc unanswered until more input
// comes, which would show here as a call running into its timeout.
TEST_F(NetconfdTest, TheFirstRpcOfASessionIsAnswered) {
  opts_.rpc_timeout = 5s;
  for (int i = 0; i < 20; ++i) {
    auto m = Manager();
    ASSERT_TRUE(m);
    ASSERT_EQ(Show(m->GetInterfacesQosLr()), "[]") << "session " << i + 1;
    m->Close();
  }
}

std::string RateLimitEdit(const char* target, int64_t cir) {
  return Strf(
      "<edit-config><target><%s/></target><default-operation>merge</default-operation>"
      "<config>%s</config></edit-config>",
      target, QosIfLrEdit({{"100GE1/0/1", cir}}));
}
std::string ReadRunning() {
  return Strf(
      "<get-config><source><running/></source><filter type=\"subtree\">%s</filter></get-config>",
      QosIfLrFilter());
}

// What the candidate-mode agent will meet: netconfd with --target=candidate.
TEST_F(NetconfdTest, CandidateLocksConfirmedCommitAndItsUndoing) {
  ASSERT_TRUE(peer_->Restart(Options("candidate")));
  auto a = Session(), b = Session();
  ASSERT_TRUE(a && b);
  for (std::string_view cap : {"urn:ietf:params:netconf:capability:candidate:1.0",
                               "urn:ietf:params:netconf:capability:confirmed-commit:1.0",
                               "urn:ietf:params:netconf:capability:confirmed-commit:1.1",
                               "urn:ietf:params:netconf:capability:validate:1.1"})
    EXPECT_TRUE(Offers(*a, cap)) << cap;
  EXPECT_FALSE(Offers(*a, "urn:ietf:params:netconf:capability:writable-running:1.0"));
  EXPECT_EQ(Call(*a, RateLimitEdit("running", 1)),
            "netconf error: protocol operation-failed: cannot write to this configuration "
            "directly");

  // The current running value of the port, as b reads it.
  auto cir = [&] {
    auto r = b->Call(ReadRunning());
    if (!r) return "error: " + r.error().text();
    auto data = DataContent(*r);
    if (!data) return "error: " + data.error().text();
    size_t at = data->find("<cir>");
    return at == std::string::npos ? std::string("none")
                                   : data->substr(at + 5, data->find("</cir>") - at - 5);
  };

  EXPECT_EQ(Call(*a, "<lock><target><candidate/></target></lock>"), "ok");
  EXPECT_EQ(Call(*b, "<lock><target><candidate/></target></lock>"),
            "netconf error: protocol lock-denied: lock denied");
  EXPECT_EQ(Call(*b, RateLimitEdit("candidate", 2)),
            "netconf error: application in-use: config locked");
  EXPECT_EQ(Call(*a, RateLimitEdit("candidate", 100)), "ok");
  EXPECT_EQ(Call(*a, "<commit/>"), "ok");
  EXPECT_EQ(cir(), "100");
  // A quirk: validate leaves the candidate looking unchanged, and the commit
  // after it answers ok without copying anything to running.
  EXPECT_EQ(Call(*a, RateLimitEdit("candidate", 150)), "ok");
  EXPECT_EQ(Call(*a, "<validate><source><candidate/></source></validate>"), "ok");
  EXPECT_EQ(Call(*a, "<commit/>"), "ok");
  EXPECT_EQ(cir(), "100");
  EXPECT_EQ(Call(*a, "<discard-changes/>"), "ok");
  EXPECT_EQ(Call(*a, "<unlock><target><candidate/></target></unlock>"), "ok");

  // Confirmed with a persist token: another session cancels it by the token.
  EXPECT_EQ(Call(*a, RateLimitEdit("candidate", 200)), "ok");
  EXPECT_EQ(Call(*a,
                 "<commit><confirmed/><confirm-timeout>120</confirm-timeout>"
                 "<persist>token-1</persist></commit>"),
            "ok");
  EXPECT_EQ(cir(), "200");
  EXPECT_EQ(Call(*b, "<cancel-commit><persist-id>wrong</persist-id></cancel-commit>"),
            "netconf error: protocol invalid-value: invalid value");
  EXPECT_EQ(Call(*b, "<cancel-commit><persist-id>token-1</persist-id></cancel-commit>"), "ok");
  EXPECT_EQ(cir(), "100");

  // Confirmed, then confirmed by a commit naming the token.
  EXPECT_EQ(Call(*a, RateLimitEdit("candidate", 300)), "ok");
  EXPECT_EQ(Call(*a, "<commit><confirmed/><persist>token-2</persist></commit>"), "ok");
  EXPECT_EQ(Call(*b, "<commit/>"),
            "netconf error: protocol in-use: cannot perform the operation with confirmed-commit "
            "pending");
  EXPECT_EQ(Call(*b, "<commit><persist-id>token-2</persist-id></commit>"), "ok");
  EXPECT_EQ(cir(), "300");

  // Confirmed without a token, then the session ends: reverted at once.
  EXPECT_EQ(Call(*a, "<lock><target><candidate/></target></lock>"), "ok");
  EXPECT_EQ(Call(*a, RateLimitEdit("candidate", 400)), "ok");
  EXPECT_EQ(Call(*a, "<commit><confirmed/><confirm-timeout>120</confirm-timeout></commit>"), "ok");
  EXPECT_EQ(cir(), "400");
  a.reset();  // no close-session: the connection just goes
  std::string now;
  for (int i = 0; i < 100 && (now = cir()) != "300"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(now, "300");
  // ... and its lock went with it, its candidate changes too.
  EXPECT_EQ(Call(*b, "<lock><target><candidate/></target></lock>"), "ok");
  EXPECT_EQ(Call(*b, "<unlock><target><candidate/></target></unlock>"), "ok");

  // Changes a dead session left without a lock keep the candidate from
  // being locked until someone discards them.
  auto c = Session();
  ASSERT_TRUE(c);
  EXPECT_EQ(Call(*c, RateLimitEdit("candidate", 500)), "ok");
  c.reset();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Call(*b, "<lock><target><candidate/></target></lock>"),
            "netconf error: protocol resource-denied: candidate cannot be locked, "
            "discard-changes needed");
  EXPECT_EQ(Call(*b, "<discard-changes/>"), "ok");
  EXPECT_EQ(Call(*b, "<lock><target><candidate/></target></lock>"), "ok");

  // The timeout: netconfd looks at it only once no session has sent
  // anything for a second, so b reads at longer intervals.
  EXPECT_EQ(Call(*b, RateLimitEdit("candidate", 600)), "ok");
  EXPECT_EQ(Call(*b, "<commit><confirmed/><confirm-timeout>1</confirm-timeout></commit>"), "ok");
  EXPECT_EQ(cir(), "600");
  for (int i = 0; i < 20 && (now = cir()) != "300"; ++i) std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(now, "300");
  EXPECT_EQ(Call(*b, "<unlock><target><candidate/></target></unlock>"), "ok");
}

}  // namespace
}  // namespace qos
