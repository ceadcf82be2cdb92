// The sixteen device operations against a simulated switch over real SSH on
// loopback: what they send, what the switch keeps, what they read back, and
// how each reports a failing or empty reply.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/strf.h"
#include "netconf/manager.h"
#include "netconf/ops_support.h"
#include "switch-sim/switch_sim.h"
#include "switch-sim/tables.h"

namespace qos {
namespace {

using namespace std::chrono_literals;
using switchsim::Fault;
using switchsim::FaultKind;
using switchsim::SwitchSim;

// Used in three places that have to agree: the address the simulator starts with, the host the
// client connects to, and the key under which at() finds the switch.
constexpr const char* kAddr = "127.0.0.1";

// Each test gets its own simulator and its own session, so tables, faults and recorded requests do
// not carry over between tests. Only the log tail is shared.
class OpsRoundTrip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!log) log = new testing::MainLogTail();
  }

  // The order is fixed by what each step needs: the port can be asked only of a started simulator,
  // and the known_hosts file has to be written before the manager that is given its path connects.
  // A failed ASSERT returns from here, and googletest then skips the test body but still runs
  // TearDown.
  void SetUp() override {
    auto sim = SwitchSim::Start({{.address = kAddr}});
    ASSERT_TRUE(sim) << sim.error().text();
    sim_ = std::move(*sim);
    ASSERT_TRUE(sim_->WriteKnownHosts(dir_.Sub("known_hosts")));
    NetconfOptions opts{.known_hosts_file = dir_.Sub("known_hosts"), .rpc_timeout = 20s};
    auto m = NewNetconfManager(kAddr, sim_->port(), "netconf", "netconf", opts);
    ASSERT_TRUE(m) << m.error().text();
    m_ = std::move(*m);
    // Drops whatever connecting or an earlier test logged, so the tests can expect an empty log.
    log->Take();
  }
  // The client closes its session while the switch is still there to answer. Either pointer is
  // null if SetUp stopped halfway.
  void TearDown() override {
    if (m_) m_->Close();
    if (sim_) sim_->Stop();
  }

  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  switchsim::Switch& sw() { return sim_->at(kAddr); }
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  switchsim::Datastore& ds() { return sw().datastore(); }
  // The operations the switch received since the last look.
  std::vector<std::string> TakeOps() {
    // Keeps only the operation names, in the order the switch recorded them. The record is cleared
    // afterwards, so a second call reports only newer requests.
    std::vector<std::string> ops;
    for (const auto& r : sw().Rpcs()) ops.push_back(r.operation);
    sw().ClearRpcs();
    return ops;
  }

  static inline testing::MainLogTail* log = nullptr;
  // Declared before the simulator and the manager, and therefore destroyed after both, since
  // members are destroyed in reverse order.
  testing::TempDir dir_;
  std::unique_ptr<SwitchSim> sim_;
  std::unique_ptr<NetconfManager> m_;
};

// A read's list as %+v, or its error text.
template <class T>
std::string Show(const Result<T>& r) {
  // The prefix keeps a failure from passing as a list: an empty table shows as "[]", an error as
  // "error: " and its text.
  return r ? Strf("%+v", *r) : "error: " + r.error().text();
}

// Writes need this overload because a Result<void> has no value to print. Being no template, it is
// preferred over the one above.
std::string Show(const Result<void>& r) { return r ? "ok" : "error: " + r.error().text(); }

// Both tables sit in the same part of the configuration, so the test also checks that edits and
// reads of one leave the other alone.
TEST_F(OpsRoundTrip, RateLimitsAndDsTrust) {
  EXPECT_EQ(Show(m_->GetInterfacesQosLr()), "[]");
  EXPECT_EQ(Show(m_->GetInterfaceDsLevel()), "[]");

  const std::string odd = "GE1/0/9&<x>\"'";  // reaches the switch as text, comes back intact
  ASSERT_EQ(Show(m_->SetInterfacesQosLr({{"100GE1/0/1", 3333333}, {"100GE1/0/2", 5}, {odd, 1}})),
            "ok");
  EXPECT_EQ(
      Show(m_->GetInterfacesQosLr()),
      "[{IfName:100GE1/0/1 Cir:3333333} {IfName:100GE1/0/2 Cir:5} {IfName:" + odd + " Cir:1}]");
  // A merge changes the named entry only; an empty list changes nothing.
  ASSERT_EQ(Show(m_->SetInterfacesQosLr({{"100GE1/0/2", 7}})), "ok");
  // The empty list is not skipped by the client. It still costs an edit-config, which is counted
  // in the list of operations below.
  ASSERT_EQ(Show(m_->SetInterfacesQosLr({})), "ok");
  // Looks into the switch's datastore without going through the manager, so a mistake made alike
  // in writing and reading cannot cancel itself out. It adds no entry to the recorded operations.
  auto stored = switchsim::ReadTable<QosIfLr>(ds(), switchsim::kRateLimitsPath);
  EXPECT_EQ(
      Strf("%+v", stored),
      "[{IfName:100GE1/0/1 Cir:3333333} {IfName:100GE1/0/2 Cir:7} {IfName:" + odd + " Cir:1}]");

  ASSERT_EQ(Show(m_->SetInterfacesDsLevel({{"10GE1/0/1", "default"}, {"10GE1/0/2", "ds&1"}})),
            "ok");
  // Names an existing interface again: its value becomes ds2, and 10GE1/0/2 keeps ds&1.
  ASSERT_EQ(Show(m_->SetInterfacesDsLevel({{"10GE1/0/1", "ds2"}})), "ok");
  // Reading the trust entries does not pick up the rate limits beside them.
  EXPECT_EQ(Show(m_->GetInterfaceDsLevel()),
            "[{IfName:10GE1/0/1 DsName:ds2} {IfName:10GE1/0/2 DsName:ds&1}]");
  // Nine manager calls, nine requests in call order: each operation sends exactly one, with no
  // retry and no extra read before an edit.
  EXPECT_EQ(TakeOps(), (std::vector<std::string>{"get-config", "get-config", "edit-config",
                                                 "get-config", "edit-config", "edit-config",
                                                 "edit-config", "edit-config", "get-config"}));
  // Successful operations log nothing, not even at the info level the logger is set to.
  EXPECT_TRUE(log->Take().empty());
}

TEST_F(OpsRoundTrip, GlobalPolicies) {
  // Two entries that differ in name only, so that removing one shows whether the name is
  // respected.
  const std::vector<QosGlobalPolicyApply> both = {{"PBR_100GE1/0/1", "inbound"},
                                                  {"PBR_100GE1/0/2", "inbound"}};
  ASSERT_EQ(Show(m_->SetGlobalTrafficPolicy(both)), "ok");
  EXPECT_EQ(Show(m_->GetGlobalTrafficPolicy()),
            "[{PolicyName:PBR_100GE1/0/1 Direction:inbound} {PolicyName:PBR_100GE1/0/2 "
            "Direction:inbound}]");
  ASSERT_EQ(Show(m_->RemoveGlobalTrafficPolicy({both[0]})), "ok");
  // An empty list must not be taken as "remove everything": the read below still finds the second
  // policy. The same holds for the empty Set that follows.
  ASSERT_EQ(Show(m_->RemoveGlobalTrafficPolicy({})), "ok");
  ASSERT_EQ(Show(m_->SetGlobalTrafficPolicy({})), "ok");
  EXPECT_EQ(Show(m_->GetGlobalTrafficPolicy()), "[{PolicyName:PBR_100GE1/0/2 Direction:inbound}]");
  // Removing the last entry leaves a table that reads as an empty list, not as an error.
  ASSERT_EQ(Show(m_->RemoveGlobalTrafficPolicy({both[1]})), "ok");
  EXPECT_EQ(Show(m_->GetGlobalTrafficPolicy()), "[]");
  EXPECT_EQ(TakeOps(),
            (std::vector<std::string>{"edit-config", "get-config", "edit-config", "edit-config",
                                      "edit-config", "get-config", "edit-config", "get-config"}));
}

TEST_F(OpsRoundTrip, ArpAndMacTables) {
  // The last column is the VRF. The plain read leaves it out, and the 6850 variant shows it in
  // place of the slot and the work interface.
  const std::vector<switchsim::ArpEntry> arp = {
      {"10.1.1.1", "00e0-fc00-0001", "dynamic", "Vlanif10", "1", "10GE1/0/1", "_public_"},
      {"10.1.1.2", "00e0-fc00-0002", "static", "Vlanif20", "2", "10GE1/0/2", "vpn1"},
  };
  // The rows are placed in the switch's datastore directly, so the reads below are tested without
  // depending on any edit.
  ASSERT_TRUE(switchsim::WriteTable(ds(), switchsim::kArpPath, arp));
  // An empty address asks for the whole table. A given address selects its entry, and one that is
  // not in the table gives an empty list without an error.
  EXPECT_EQ(Show(m_->GetArpTable("")),
            "[{IpAddr:10.1.1.1 MacAddr:00e0-fc00-0001 StyleType:dynamic IfName:Vlanif10 SlotId:1 "
            "WorkIfName:10GE1/0/1} "
            "{IpAddr:10.1.1.2 MacAddr:00e0-fc00-0002 StyleType:static IfName:Vlanif20 SlotId:2 "
            "WorkIfName:10GE1/0/2}]");
  EXPECT_EQ(Show(m_->GetArpTable("10.1.1.2")),
            "[{IpAddr:10.1.1.2 MacAddr:00e0-fc00-0002 StyleType:static IfName:Vlanif20 SlotId:2 "
            "WorkIfName:10GE1/0/2}]");
  EXPECT_EQ(Show(m_->GetArpTable("10.9.9.9")), "[]");
  EXPECT_EQ(
      Show(m_->GetArpTableForSwitch6850("")),
      "[{IpAddr:10.1.1.1 VrfName:_public_ MacAddr:00e0-fc00-0001 StyleType:dynamic "
      "IfName:Vlanif10} "
      "{IpAddr:10.1.1.2 VrfName:vpn1 MacAddr:00e0-fc00-0002 StyleType:static IfName:Vlanif20}]");

  // The MAC table is filtered in the same way, here by the MAC address.
  const std::vector<MacAddressTable> mac = {
      {"1", "10", "00e0-fc00-0001", "dynamic", "10GE1/0/7", "0"},
      {"1", "20", "00e0-fc00-0002", "dynamic", "10GE1/0/8", "30"},
  };
  ASSERT_TRUE(switchsim::WriteTable(ds(), switchsim::kMacPath, mac));
  EXPECT_EQ(Show(m_->GetMacAddress("")),
            "[{SlotId:1 VlanId:10 MacAddress:00e0-fc00-0001 MacType:dynamic OutIfName:10GE1/0/7 "
            "LearnedPeriod:0} "
            "{SlotId:1 VlanId:20 MacAddress:00e0-fc00-0002 MacType:dynamic OutIfName:10GE1/0/8 "
            "LearnedPeriod:30}]");
  EXPECT_EQ(Show(m_->GetMacAddress("00e0-fc00-0002")),
            "[{SlotId:1 VlanId:20 MacAddress:00e0-fc00-0002 MacType:dynamic OutIfName:10GE1/0/8 "
            "LearnedPeriod:30}]");
  // Operational tables are read with get: get-config does not hold them.
  EXPECT_EQ(TakeOps(), (std::vector<std::string>{"get", "get", "get", "get", "get", "get"}));
  EXPECT_TRUE(log->Take().empty());
}

// Checks that a reply of 20000 entries arrives complete, in both its length and its last entry.
TEST_F(OpsRoundTrip, BigTablesComeBackWhole) {
  switchsim::GenerateArp(ds(), 20000);
  switchsim::GenerateMac(ds(), 20000);
  auto arp = m_->GetArpTable("");
  ASSERT_TRUE(arp) << arp.error().text();
  ASSERT_EQ(arp->size(), 20000u);
  EXPECT_EQ(arp->back().ip_addr, "11.0.78.32");
  auto mac = m_->GetMacAddress("");
  ASSERT_TRUE(mac) << mac.error().text();
  EXPECT_EQ(mac->size(), 20000u);
}

TEST_F(OpsRoundTrip, AclRules) {
  // A rule of another group stays out of every read and write of ACL 3000.
  ASSERT_TRUE(switchsim::WriteTable(
      ds(), switchsim::AclRules4Path("3001"),
      std::vector<AclRuleAdv4>{
          {.acl_rule_name = "rule_1", .acl_rule_id = 1, .acl_source_ip = "9.9.9.9"}}));
  // The datastore already holds a rule, but under ACL 3001, so the read must come back empty.
  EXPECT_EQ(Show(m_->GetIpv4AclGroup()), "[]");
  ASSERT_EQ(Show(m_->SetIpv4AclRules("3000", {"10.0.0.1", "10.0.0.2"})), "ok");
  auto v4 = m_->GetIpv4AclGroup();
  EXPECT_EQ(Show(v4),
            "[{AclRuleName:rule_1 AclRuleID:1 AclAction:permit AclLogFlag:false AclProtocol:0 "
            "AclSourceIp:10.0.0.1 "
            "AclSrcWild:0.0.0.0 AclDestIp:0.0.0.0 AclDestWild:255.255.255.255 VrfName:_public_ "
            "AclTtlExpired:false "
            "AclProtocolZero:false} "
            "{AclRuleName:rule_2 AclRuleID:2 AclAction:permit AclLogFlag:false AclProtocol:0 "
            "AclSourceIp:10.0.0.2 "
            "AclSrcWild:0.0.0.0 AclDestIp:0.0.0.0 AclDestWild:255.255.255.255 VrfName:_public_ "
            "AclTtlExpired:false "
            "AclProtocolZero:false}]");
  ASSERT_TRUE(v4);
  // Takes the rules exactly as the read returned them, so the output of a read has to be valid
  // input for a removal.
  ASSERT_EQ(Show(m_->RemoveIpv4AclRules("3000", *v4)), "ok");
  EXPECT_EQ(Show(m_->GetIpv4AclGroup()), "[]");
  // The rule under 3001 has the same name and id as one just removed from 3000. It survives only
  // if the removal is bound to its group.
  EXPECT_EQ(switchsim::ReadTable<AclRuleAdv4>(ds(), switchsim::AclRules4Path("3001")).size(), 1u);

  // For IPv6 the source mask is a prefix length, so 128 stands for a single address.
  ASSERT_EQ(Show(m_->SetIpv6AclRules("3000", {"2001:db8::5", "2001:db8::6"})), "ok");
  auto v6 = m_->GetIpv6AclGroup();
  EXPECT_EQ(
      Show(v6),
      "[{AclRuleName:rule_1 AclRuleID:1 AclAction:permit AclLogFlag:false AclProtocol:0 "
      "AclSourceIp:2001:db8::5 AclSrcWild:128 VrfName:_public_ AclSrcMaskMode: AclDestMaskMode: "
      "AclHoPort:false} "
      "{AclRuleName:rule_2 AclRuleID:2 AclAction:permit AclLogFlag:false AclProtocol:0 "
      "AclSourceIp:2001:db8::6 AclSrcWild:128 VrfName:_public_ AclSrcMaskMode: AclDestMaskMode: "
      "AclHoPort:false}]");
  ASSERT_TRUE(v6);
  // Removes the first of two rules. The other must remain, which the checks on its count and
  // address confirm.
  ASSERT_EQ(Show(m_->RemoveIpv6AclRules("3000", {(*v6)[0]})), "ok");
  auto left = m_->GetIpv6AclGroup();
  ASSERT_TRUE(left);
  // Has to stop the test on a mismatch, because the next line indexes the first element.
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].acl_source_ip, "2001:db8::6");
  EXPECT_EQ(Show(m_->SetIpv6AclRules("3000", {})), "ok");
  EXPECT_EQ(Show(m_->RemoveIpv6AclRules("3000", *left)), "ok");
  EXPECT_EQ(Show(m_->GetIpv6AclGroup()), "[]");

  const auto ops = TakeOps();
  EXPECT_EQ(ops,
            (std::vector<std::string>{"get-config", "edit-config", "get-config", "edit-config",
                                      "get-config", "edit-config", "get-config", "edit-config",
                                      "get-config", "edit-config", "edit-config", "get-config"}));
  EXPECT_TRUE(log->Take().empty());
}

// Each operation's own texts when the switch answers with an rpc-error, and
// what each read makes of an empty <data/>.
TEST_F(OpsRoundTrip, FailingAndEmptyReplies) {
  // The last two members are left out for writes and are then null.
  struct Row {
    const char* name;
    std::function<std::string(NetconfManager&)> call;
    // Empty for the two interface reads, which return the switch's error without a prefix of their
    // own.
    const char* on_error;   // with the switch's error text after it
    const char* error_log;  // ERROR line, the switch's error text after it; "" for none
    const char* on_empty;   // a read's result for <data/>; nullptr for a write
    // The whole line with its level, unlike error_log, which is only the part between "ERROR " and
    // the switch's text.
    const char* empty_log;
  };
  // Captured by reference in the lambdas below, so it must live as long as the rows.
  const std::vector<QosGlobalPolicyApply> pol = {{"PBR_100GE1/0/1", "inbound"}};
  // The arguments are minimal because the switch refuses every write here. GetMacAddress is the
  // one read for which an empty <data/> is an error and not an empty list.
  const Row rows[] = {
      {"GetInterfaceDsLevel", [](NetconfManager& m) { return Show(m.GetInterfaceDsLevel()); }, "",
       "Failed to get GetInterfaces: ", "[]", ""},
      {"SetInterfacesDsLevel",
       [](NetconfManager& m) { return Show(m.SetInterfacesDsLevel({{"a", "b"}})); },
       "EditConfig err: ", "EditConfig err: "},
      {"GetInterfacesQosLR", [](NetconfManager& m) { return Show(m.GetInterfacesQosLr()); }, "",
       "Failed to get GetInterfaces: ", "[]", ""},
      {"SetInterfacesQosLR",
       [](NetconfManager& m) { return Show(m.SetInterfacesQosLr({{"a", 1}})); },
       "EditConfig err: ", "EditConfig err: "},
      {"GetGlobalTrafficPolicy", [](NetconfManager& m) { return Show(m.GetGlobalTrafficPolicy()); },
       "failed to get ACL group: ", "", "[]", ""},
      {"SetGlobalTrafficPolicy",
       [&](NetconfManager& m) { return Show(m.SetGlobalTrafficPolicy(pol)); },
       "SetGlobalTrafficPolicy err: ", "SetGlobalTrafficPolicy err: "},
      {"RemoveGlobalTrafficPolicy",
       [&](NetconfManager& m) { return Show(m.RemoveGlobalTrafficPolicy(pol)); },
       "RemoveGlobalTrafficPolicy err: ", "RemoveGlobalTrafficPolicy err: "},
      {"GetArpTable", [](NetconfManager& m) { return Show(m.GetArpTable("")); },
       "failed to execute NETCONF request: ", "GetArpTable err: ", "[]", ""},
      {"GetArpTableForSwitch6850",
       [](NetconfManager& m) { return Show(m.GetArpTableForSwitch6850("")); },
       "failed to execute NETCONF request: ", "GetArpTable err: ", "[]", ""},
      {"GetMacAddress", [](NetconfManager& m) { return Show(m.GetMacAddress("")); },
       "failed to execute NETCONF request: ", "GetMacAddressTable err: ",
       "error: xml decode: EOF, raw: ", "ERROR GetMacAddressTable err: EOF"},
      {"GetIpv4AclGroup", [](NetconfManager& m) { return Show(m.GetIpv4AclGroup()); },
       "failed to get ACL group: ", "", "[]", ""},
      {"GetIpv6AclGroup", [](NetconfManager& m) { return Show(m.GetIpv6AclGroup()); },
       "failed to get ACL group: ", "", "[]", ""},
      {"SetIpv4AclRules",
       [](NetconfManager& m) { return Show(m.SetIpv4AclRules("3000", {"10.0.0.1"})); },
       "设置 IPv4 ACL 失败: ", ""},
      {"RemoveIpv4AclRules",
       [](NetconfManager& m) {
         return Show(m.RemoveIpv4AclRules("3000", {AclRuleAdv4{.acl_rule_name = "rule_1"}}));
       },
       "设置 IPv4 ACL 失败: ", ""},
      {"SetIpv6AclRules",
       [](NetconfManager& m) { return Show(m.SetIpv6AclRules("3000", {"2001:db8::1"})); },
       "设置 IPv6 ACL 失败: ", ""},
      {"RemoveIpv6AclRules",
       [](NetconfManager& m) {
         return Show(m.RemoveIpv6AclRules("3000", {AclRuleAdv6{.acl_rule_name = "rule_1"}}));
       },
       "设置 IPv6 ACL 失败: ", ""},
  };
  // The type, tag and message set in the fault below, joined the way the client prints an
  // rpc-error. Changing either side means changing the other.
  const std::string sw_err = "netconf error: application operation-failed: refused by test";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes the fault the previous row left behind, so the row meets only its own.
    sw().ClearFaults();
    sw().AddFault(
        {.kind = FaultKind::kRpcError,
         .error = {
             .type = "application", .tag = "operation-failed", .message = "refused by test"}});
    // For GetArpTable this is "error: ", then "failed to execute NETCONF request: ", then the
    // switch's text. The log line may have a different prefix, here "GetArpTable err: ".
    EXPECT_EQ(row.call(*m_), "error: " + std::string(row.on_error) + sw_err);
    std::vector<std::string> want_log;
    if (*row.error_log) want_log.push_back("ERROR " + std::string(row.error_log) + sw_err);
    EXPECT_EQ(log->Take(), want_log);

    // Writes end here: an edit is answered with <ok/>, not with data, so an empty <data/> is tried
    // on reads only.
    if (!row.on_empty) continue;
    sw().ClearFaults();
    sw().AddFault({.kind = FaultKind::kEmptyData});
    EXPECT_EQ(row.call(*m_), row.on_empty);
    // The list still holds the line expected for the error case and has to be emptied before it is
    // used again.
    want_log.clear();
    if (*row.empty_log) want_log.push_back(row.empty_log);
    EXPECT_EQ(log->Take(), want_log);
  }
  // Nothing reached the datastore, and the session is still usable.
  sw().ClearFaults();
  // The refused writes included a rate limit for interface "a" and a rule for 10.0.0.1. Had either
  // been applied despite the error, it would show up in these two reads.
  EXPECT_EQ(Show(m_->GetInterfacesQosLr()), "[]");
  EXPECT_EQ(Show(m_->GetIpv4AclGroup()), "[]");
}

}  // namespace
}  // namespace qos
