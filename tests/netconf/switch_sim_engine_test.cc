// The simulated switch's NETCONF engine without SSH: subtree filtering,
// edit-config, faults, the rpc envelope and both framings over a socket pair.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pugixml.hpp>
#include <string>
#include <thread>
#include <vector>

#include "netconf/framing.h"
#include "netconf/namespaces.h"
#include "switch-sim/engine.h"
#include "switch-sim/scenario.h"
#include "switch-sim/tables.h"
#include "switch-sim/xml_util.h"

namespace qos::switchsim {
namespace {

// "$Q" and friends stand for the module namespaces in the texts below.
std::string Ns(std::string s) {
  // Each token is exactly two characters, which is the length the replacement below relies on. A
  // new entry must keep to that.
  const std::pair<const char*, const char*> subs[] = {{"$S", kNsSystem}, {"$Q", kNsQos},
                                                      {"$A", kNsArp},    {"$M", kNsMac},
                                                      {"$C", kNsAcl},    {"$B", kNsBase}};
  // The search starts from the beginning after each replacement, so a namespace that contained its
  // own token would never let the loop end. Text without tokens passes through unchanged, which
  // makes it harmless to expand a string twice.
  for (const auto& [token, ns] : subs)
    for (size_t p; (p = s.find(token)) != std::string::npos;) s.replace(p, 2, ns);
  return s;
}

std::string Rpc(const std::string& inner, const std::string& id = "1") {
  // Ns runs over the finished text, so tokens inside `inner` are expanded as well.
  return Ns("<rpc message-id=\"" + id + "\" xmlns=\"$B\">" + inner + "</rpc>");
}

std::string Get(const std::string& filter) {
  // An empty argument still produces a filter element. That selects nothing, unlike an rpc without
  // any filter, which selects everything.
  return Rpc("<get><filter type=\"subtree\">" + filter + "</filter></get>");
}
std::string GetConfig(const std::string& filter) {
  return Rpc("<get-config><source><running/></source><filter type=\"subtree\">" + filter +
             "</filter></get-config>");
}
std::string Edit(const std::string& config, const std::string& default_op = "merge") {
  return Rpc("<edit-config><target><running/></target><default-operation>" + default_op +
             "</default-operation><config>" + config + "</config></edit-config>");
}

// `reply` is only a handle into `doc`, so the two are kept together and must live equally long. A
// pugixml document cannot be copied, which is why Parse fills an object of the caller.
struct Parsed {
  pugi::xml_document doc;
  pugi::xml_node reply;
  bool ok = false;
};

void Parse(const std::string& text, Parsed& p) {
  // Loading replaces whatever the document held, so one Parsed can be used for several replies.
  // Nodes taken from the earlier one are invalid afterwards.
  p.ok = p.doc.load_buffer(text.data(), text.size());
  p.reply = p.doc.document_element();
}

// The content of <data> as text, or "<no data>".
std::string DataOf(const std::string& reply) {
  Parsed p;
  Parse(reply, p);
  pugi::xml_node data = p.reply.child("data");
  // A reply without the element is told apart from one whose element is empty. The first gives
  // "<no data>", the second an empty string.
  if (!data) return "<no data>";
  std::string out;
  for (pugi::xml_node c : data.children()) AppendElement(out, c);
  return out;
}

// error-tag of every rpc-error, "severity:tag" joined by blanks.
std::string ErrorsOf(const std::string& reply) {
  // For an error followed by a warning the result reads "error:operation-failed
  // warning:partial-operation". A reply with no rpc-error gives an empty string whatever else it
  // holds, so tests of success also look for <ok/>.
  Parsed p;
  Parse(reply, p);
  std::string out;
  for (pugi::xml_node e : p.reply.children("rpc-error")) {
    if (!out.empty()) out += ' ';
    out += std::string(e.child_value("error-severity")) + ":" + e.child_value("error-tag");
  }
  return out;
}

// The entries overlap on purpose for key tests: p1 appears in both directions, and m1 in two
// VLANs. The first ACL rule names no group and lands in 3000, and the rules of both groups end up
// named rule_1, as kStart shows.
constexpr const char* kFixture = R"(
switches:
  - address: 127.0.0.1
    productVer: V1
    rateLimits: [{ifName: 100GE1/0/1, cir: "100"}, {ifName: 100GE1/0/2, cir: "200"}]
    globalPolicies: [{policyName: p1, direction: inbound}, {policyName: p1, direction: outbound}]
    arp:
      - {ipAddr: 10.0.0.1, macAddr: m1, ifName: Vlanif10, work-if-name: GE1}
      - {ipAddr: 10.0.0.2, macAddr: m2, ifName: Vlanif10, work-if-name: GE2}
    mac:
      - {vlanId: "10", macAddress: m1, outIfName: GE1}
      - {vlanId: "20", macAddress: m1, outIfName: GE9}
    aclRules4: [{aclSourceIp: 9.9.9.1}, {group: "3001", aclSourceIp: 9.9.9.2}]
)";

class EngineTest : public ::testing::Test {
 protected:
  // Tests with a table of cases also call this by hand to get a fresh switch and engine for each
  // row. Faults, edits and recorded rpcs of the row before are gone after it.
  void SetUp() override {
    auto sc = ParseScenario(kFixture);
    ASSERT_TRUE(sc) << sc.error().text();
    sw_ = std::make_unique<Switch>(sc->switches[0].config);
    ASSERT_TRUE(Populate(*sw_, sc->switches[0]));
    engine_ = std::make_unique<Engine>(*sw_);
  }

  // Only the text is returned. Tests that need the hang, drop, close or delay of a reply call
  // Handle themselves.
  std::string Send(const std::string& rpc) { return engine_->Handle(rpc).text; }

  // A short picture of the configuration: rate limits, global policies and
  // the rules of ACL 3000 and 3001.
  std::string Summary() {
    // This reads the tables straight from the datastore and not through a get-config, so a mistake
    // in filtering cannot hide a mistake in editing.
    std::string s = "lr:";
    for (const QosIfLr& r : ReadTable<QosIfLr>(sw_->datastore(), kRateLimitsPath))
      s += " " + r.if_name + "=" + std::to_string(r.cir);
    s += "; gp:";
    for (const QosGlobalPolicyApply& p :
         ReadTable<QosGlobalPolicyApply>(sw_->datastore(), kGlobalPoliciesPath))
      s += " " + p.policy_name + "/" + p.direction;
    // A group without rules still prints its heading, so removing the only rule of 3000 shows as
    // "acl3000:;".
    for (const char* group : {"3000", "3001"}) {
      s += std::string("; acl") + group + ":";
      for (const AclRuleAdv4& r : ReadTable<AclRuleAdv4>(sw_->datastore(), AclRules4Path(group)))
        s += " " + r.acl_rule_name + "(" + r.acl_source_ip + ")";
    }
    return s;
  }

  // The engine is built on *sw_ and is declared after it, so at the end of a test it is destroyed
  // first.
  std::unique_ptr<Switch> sw_;
  std::unique_ptr<Engine> engine_;
};

// The Summary of the untouched fixture. A change to kFixture has to be repeated here and in the
// `after` texts of the edit cases.
constexpr const char* kStart =
    "lr: 100GE1/0/1=100 100GE1/0/2=200; gp: p1/inbound p1/outbound; "
    "acl3000: rule_1(9.9.9.1); acl3001: rule_1(9.9.9.2)";

TEST_F(EngineTest, SubtreeFilters) {
  struct Case {
    const char* name;
    bool config;  // get-config instead of get
    const char* filter;
    const char* want;
  };
  const Case cases[] = {
      {"a selection node selects whole entries", true,
       "<qos xmlns='$Q'><qosIfQoss><qosIfLrs><qosIfLr/></qosIfLrs></qosIfQoss></qos>",
       "<qos xmlns=\"$Q\"><qosIfQoss><qosIfLrs><qosIfLr><ifName>100GE1/0/1</ifName><cir>100</cir></qosIfLr>"
       "<qosIfLr><ifName>100GE1/0/2</ifName><cir>200</cir></qosIfLr></qosIfLrs></qosIfQoss></qos>"},
      {"a content match picks the entry, selections pick its leaves", false,
       "<arp xmlns='$A'><arpTables><arpTable><ipAddr>10.0.0.2</ipAddr><macAddr/></arpTable></arpTables></arp>",
       "<arp xmlns=\"$A\"><arpTables><arpTable><ipAddr>10.0.0.2</ipAddr><macAddr>m2</macAddr></arpTable>"
       "</arpTables></arp>"},
      {"empty leaves select every entry with those leaves only", false,
       "<arp xmlns='$A'><arpTables><arpTable><ipAddr></ipAddr><work-if-name/></arpTable></arpTables></arp>",
       "<arp xmlns=\"$A\"><arpTables><arpTable><ipAddr>10.0.0.1</ipAddr><work-if-name>GE1</work-if-name></arpTable>"
       "<arpTable><ipAddr>10.0.0.2</ipAddr><work-if-name>GE2</work-if-name></arpTable></arpTables></arp>"},
      {"content matches alone select the whole entry", true,
       "<qos xmlns='$Q'><qosIfQoss><qosIfLrs><qosIfLr><ifName>100GE1/0/2</ifName></qosIfLr></qosIfLrs>"
       "</qosIfQoss></qos>",
       "<qos xmlns=\"$Q\"><qosIfQoss><qosIfLrs><qosIfLr><ifName>100GE1/0/2</ifName><cir>200</cir></qosIfLr>"
       "</qosIfLrs></qosIfQoss></qos>"},
      {"sibling content matches must all hold", false,
       "<mac xmlns='$M'><vlanFdbDynamics><vlanFdbDynamic><vlanId>20</vlanId><macAddress>m1</macAddress>"
       "</vlanFdbDynamic></vlanFdbDynamics></mac>",
       "<mac xmlns=\"$M\"><vlanFdbDynamics><vlanFdbDynamic><vlanId>20</vlanId><macAddress>m1</macAddress>"
       "<outIfName>GE9</outIfName></vlanFdbDynamic></vlanFdbDynamics></mac>"},
      {"a content match without a hit keeps only the containers", false,
       "<arp xmlns='$A'><arpTables><arpTable><ipAddr>10.9.9.9</ipAddr><macAddr/></arpTable></arpTables></arp>",
       "<arp xmlns=\"$A\"><arpTables></arpTables></arp>"},
      {"a nested content match picks the list entry above", true,
       "<acl xmlns='$C'><aclGroups><aclGroup><aclNumOrName>3001</aclNumOrName><aclRuleAdv4s><aclRuleAdv4>"
       "<aclSourceIp/></aclRuleAdv4></aclRuleAdv4s></aclGroup></aclGroups></acl>",
       "<acl xmlns=\"$C\"><aclGroups><aclGroup><aclNumOrName>3001</aclNumOrName><aclRuleAdv4s><aclRuleAdv4>"
       "<aclSourceIp>9.9.9.2</aclSourceIp></aclRuleAdv4></aclRuleAdv4s></aclGroup></aclGroups></acl>"},
      {"prefixed filter elements match by namespace", true,
       "<q:qos xmlns:q='$Q'><q:qosIfQoss><q:qosIfLrs><q:qosIfLr><q:ifName>100GE1/0/1</q:ifName>"
       "</q:qosIfLr></q:qosIfLrs></q:qosIfQoss></q:qos>",
       "<qos xmlns=\"$Q\"><qosIfQoss><qosIfLrs><qosIfLr><ifName>100GE1/0/1</ifName><cir>100</cir></qosIfLr>"
       "</qosIfLrs></qosIfQoss></qos>"},
      {"another namespace selects nothing", true,
       "<qos xmlns='urn:example:other'><qosIfQoss/></qos>", ""},
      {"a filter without namespace matches any", false,
       "<system><systemInfo><productVer/></systemInfo></system>",
       "<system xmlns=\"$S\"><systemInfo><productVer>V1</productVer></systemInfo></system>"},
      {"get-config leaves state data out", true, "<system xmlns='$S'/><arp xmlns='$A'/>", ""},
      {"an empty filter selects nothing", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string reply = Send(c.config ? GetConfig(Ns(c.filter)) : Get(Ns(c.filter)));
    EXPECT_EQ(DataOf(reply), Ns(c.want)) << c.name;
  }
}

TEST_F(EngineTest, UnfilteredReadsAndMissingLeaves) {
  // Lists the names of the top elements in reply order, each followed by a blank, which is why the
  // expected texts end in one.
  auto tops = [](const std::string& reply) {
    Parsed p;
    Parse(reply, p);
    std::string names;
    for (pugi::xml_node m : p.reply.child("data").children()) names += std::string(m.name()) + " ";
    return names;
  };
  // A plain get returns state and configuration. The get-config below it must leave out system,
  // arp and mac, which are state.
  EXPECT_EQ(tops(Send(Rpc("<get/>"))), "system qos arp mac acl ");
  EXPECT_EQ(tops(Send(Rpc("<get-config><source><running/></source></get-config>"))), "qos acl ");

  // An empty version removes the leaf, not its container: the reply still has systemInfo, with
  // nothing in it.
  SetProductVer(sw_->datastore(), "");
  EXPECT_EQ(DataOf(Send(Get("<system xmlns='" + std::string(kNsSystem) +
                            "'><systemInfo><productVer/></systemInfo></system>"))),
            Ns("<system xmlns=\"$S\"><systemInfo></systemInfo></system>"));
}

TEST_F(EngineTest, EditConfig) {
  // A row states three effects of one edit: the answer to the client, the change lines printed and
  // the resulting tables. A refused edit must leave the last two untouched.
  struct Case {
    const char* name;
    const char* default_op;
    const char* config;
    const char* error_tag;  // "" when the edit succeeds
    std::vector<std::string> changes;
    const char* after;  // Summary() afterwards; nullptr: unchanged
  };
  // The row for default "none" shows the rule best. The entry 100GE1/0/1 with cir 7 carries no
  // operation and stays at 100, while 100GE1/0/4 has its own merge and is added with cir 4.
  const Case cases[] = {
      {"merge changes a leaf and adds an entry",
       "merge",
       "<qos xmlns='$Q'><qosIfQoss><qosIfLrs><qosIfLr><ifName>100GE1/0/1</ifName><cir>300</cir></qosIfLr>"
       "<qosIfLr><ifName>100GE1/0/3</ifName><cir>5</cir></qosIfLr></qosIfLrs></qosIfQoss></qos>",
       "",
       {"qos: qosIfLr 100GE1/0/1 cir 300", "qos: qosIfLr 100GE1/0/3 added cir 5"},
       "lr: 100GE1/0/1=300 100GE1/0/2=200 100GE1/0/3=5; gp: p1/inbound p1/outbound; acl3000: rule_1(9.9.9.1); "
       "acl3001: rule_1(9.9.9.2)"},
      {"merging equal values changes nothing",
       "merge",
       "<qos xmlns='$Q'><qosIfQoss><qosIfLrs><qosIfLr><ifName>100GE1/0/2</ifName><cir>200</cir></qosIfLr>"
       "</qosIfLrs></qosIfQoss></qos>",
       "",
       {},
       nullptr},
      {"remove matches both keys of a policy",
       "merge",
       "<qos xmlns='$Q'><qosGlobalCfgs><qosGlobalPolicyApplys><qosGlobalPolicyApply xmlns:nc='$B' "
       "nc:operation='remove'><policyName>p1</policyName><direction>inbound</direction></qosGlobalPolicyApply>"
       "</qosGlobalPolicyApplys></qosGlobalCfgs></qos>",
       "",
       {"qos: qosGlobalPolicyApply p1 inbound removed"},
       "lr: 100GE1/0/1=100 100GE1/0/2=200; gp: p1/outbound; acl3000: rule_1(9.9.9.1); acl3001: rule_1(9.9.9.2)"},
      {"removing what is not there is fine",
       "merge",
       "<qos xmlns='$Q'><qosGlobalCfgs><qosGlobalPolicyApplys><qosGlobalPolicyApply xmlns:nc='$B' "
       "nc:operation='remove'><policyName>p9</policyName><direction>inbound</direction></qosGlobalPolicyApply>"
       "</qosGlobalPolicyApplys></qosGlobalCfgs></qos>",
       "",
       {},
       nullptr},
      {"remove in a nested list leaves the other group alone",
       "merge",
       "<acl xmlns='$C'><aclGroups><aclGroup><aclNumOrName>3000</aclNumOrName><aclRuleAdv4s>"
       "<aclRuleAdv4 xmlns:nc='$B' nc:operation='remove'><aclRuleName>rule_1</aclRuleName><aclRuleID>1</aclRuleID>"
       "</aclRuleAdv4></aclRuleAdv4s></aclGroup></aclGroups></acl>",
       "",
       {"acl: aclGroup 3000 aclRuleAdv4 rule_1 removed"},
       "lr: 100GE1/0/1=100 100GE1/0/2=200; gp: p1/inbound p1/outbound; acl3000:; acl3001: rule_1(9.9.9.2)"},
      {"any prefix bound to the base namespace carries the operation",
       "merge",
       "<qos xmlns='$Q' xmlns:xc='$B'><qosIfQoss><qosIfLrs><qosIfLr xc:operation='delete'>"
       "<ifName>100GE1/0/2</ifName></qosIfLr></qosIfLrs></qosIfQoss></qos>",
       "",
       {"qos: qosIfLr 100GE1/0/2 removed"},
       "lr: 100GE1/0/1=100; gp: p1/inbound p1/outbound; acl3000: rule_1(9.9.9.1); acl3001: rule_1(9.9.9.2)"},
      {"an operation attribute in another namespace is not one",
       "merge",
       "<qos xmlns='$Q' xmlns:x='urn:example:x'><qosIfQoss><qosIfLrs><qosIfLr x:operation='delete'>"
       "<ifName>100GE1/0/2</ifName></qosIfLr></qosIfLrs></qosIfQoss></qos>",
       "",
       {},
       nullptr},
      {"replace drops the leaves it does not name",
       "merge",
       "<acl xmlns='$C'><aclGroups><aclGroup><aclNumOrName>3000</aclNumOrName><aclRuleAdv4s>"
       "<aclRuleAdv4 xmlns:nc='$B' nc:operation='replace'><aclRuleName>rule_1</aclRuleName>"
       "<aclSourceIp>9.9.9.7</aclSourceIp></aclRuleAdv4></aclRuleAdv4s></aclGroup></aclGroups></acl>",
       "",
       {"acl: aclGroup 3000 aclRuleAdv4 rule_1 replaced aclSourceIp 9.9.9.7"},
       "lr: 100GE1/0/1=100 100GE1/0/2=200; gp: p1/inbound p1/outbound; acl3000: rule_1(9.9.9.7); "
       "acl3001: rule_1(9.9.9.2)"},
      {"delete of a missing entry fails",
       "merge",
       "<qos xmlns='$Q'><qosIfQoss><qosIfLrs><qosIfLr xmlns:nc='$B' nc:operation='delete'>"
       "<ifName>100GE1/0/9</ifName></qosIfLr></qosIfLrs></qosIfQoss></qos>",
       "data-missing",
       {},
       nullptr},
      {"create of an existing entry fails",
       "merge",
       "<qos xmlns='$Q'><qosIfQoss><qosIfLrs><qosIfLr xmlns:nc='$B' nc:operation='create'>"
       "<ifName>100GE1/0/1</ifName><cir>1</cir></qosIfLr></qosIfLrs></qosIfQoss></qos>",
       "data-exists",
       {},
       nullptr},
      {"a failed edit changes nothing, also what came before the failure",
       "merge",
       "<qos xmlns='$Q'><qosIfQoss><qosIfLrs><qosIfLr><ifName>100GE1/0/1</ifName><cir>1</cir></qosIfLr>"
       "</qosIfLrs></qosIfQoss></qos><acl xmlns='$C'><aclGroups><aclGroup xmlns:nc='$B' nc:operation='delete'>"
       "<aclNumOrName>4000</aclNumOrName></aclGroup></aclGroups></acl>",
       "data-missing",
       {},
       nullptr},
      {"an entry without its key is refused",
       "merge",
       "<qos xmlns='$Q'><qosIfQoss><qosIfLrs><qosIfLr><cir>1</cir></qosIfLr></qosIfLrs></qosIfQoss></qos>",
       "missing-element",
       {},
       nullptr},
      {"state modules cannot be edited",
       "merge",
       "<arp xmlns='$A'><arpTables><arpTable><ipAddr>10.0.0.1</ipAddr><macAddr>x</macAddr></arpTable>"
       "</arpTables></arp>",
       "operation-not-supported",
       {},
       nullptr},
      {"an unknown namespace is refused",
       "merge",
       "<qos xmlns='urn:example:other'/>",
       "unknown-namespace",
       {},
       nullptr},
      {"default none touches only what carries an operation",
       "none",
       "<qos xmlns='$Q' xmlns:nc='$B'><qosIfQoss><qosIfLrs><qosIfLr><ifName>100GE1/0/1</ifName><cir>7</cir>"
       "</qosIfLr><qosIfLr nc:operation='merge'><ifName>100GE1/0/4</ifName><cir>4</cir></qosIfLr></qosIfLrs>"
       "</qosIfQoss></qos>",
       "",
       {"qos: qosIfLr 100GE1/0/4 added cir 4"},
       "lr: 100GE1/0/1=100 100GE1/0/2=200 100GE1/0/4=4; gp: p1/inbound p1/outbound; acl3000: rule_1(9.9.9.1); "
       "acl3001: rule_1(9.9.9.2)"},
  };
  for (const Case& c : cases) {
    // Each row is judged against kStart, so it needs the fixture's state and not what the previous
    // row left.
    SetUp();
    std::vector<std::string> printed;
    // The sink refers to a local of this pass. The next SetUp replaces the switch and the sink
    // along with it.
    sw_->SetChangeSink([&](const std::string& line) { printed.push_back(line); });
    std::string reply = Send(Edit(Ns(c.config), c.default_op));
    // Tests the first character, so an empty tag means that success is expected.
    if (*c.error_tag) {
      EXPECT_EQ(ErrorsOf(reply), std::string("error:") + c.error_tag) << c.name;
    } else {
      EXPECT_EQ(ErrorsOf(reply), "") << c.name;
      EXPECT_NE(reply.find("<ok/>"), std::string::npos) << c.name;
    }
    std::vector<std::string> want;
    // The switch puts its address in front of each change line. The rows leave the prefix out.
    for (const std::string& l : c.changes) want.push_back("[127.0.0.1] " + l);
    // For failing edits the wanted list is empty, so no line may be printed for changes that were
    // made before the failure and then undone.
    EXPECT_EQ(printed, want) << c.name;
    EXPECT_EQ(Summary(), c.after ? c.after : kStart) << c.name;
  }
}

TEST_F(EngineTest, RpcErrorFaults) {
  const std::string qos_edit =
      Edit(Ns("<qos xmlns='$Q'><qosIfQoss><qosIfLrs><qosIfLr><ifName>100GE1/0/1</ifName>"
              "<cir>1</cir></qosIfLr></qosIfLrs></qosIfQoss></qos>"));
  const std::string acl_edit =
      Edit(Ns("<acl xmlns='$C'><aclGroups><aclGroup><aclNumOrName>3002</aclNumOrName>"
              "</aclGroup></aclGroups></acl>"));
  // Limited both by operation and by module, so it hits an edit-config of the qos module but not
  // one of the acl module.
  Fault err{.kind = FaultKind::kRpcError, .operations = {"edit-config"}, .module = "huawei-qos"};
  // The message holds an ampersand on purpose. If the engine wrote it unescaped, the reply would
  // not parse and the text read back below would differ.
  err.error = {"application", "operation-failed", "error", "locked & busy", ""};
  // No module is given, so this one applies to both edits and to the read further down.
  Fault warn{.kind = FaultKind::kRpcError, .operations = {"edit-config", "get-config"}};
  warn.error = {"application", "partial-operation", "warning", "slow", ""};
  sw_->AddFault(err);
  sw_->AddFault(warn);

  // The error names the module, so only the qos edit fails; both carry the warning.
  Parsed p;
  std::string reply = Send(qos_edit);
  Parse(reply, p);
  // Both faults fire on one rpc and appear in the order in which they were added. The plain
  // child("rpc-error") lookups that follow therefore see the error and not the warning.
  EXPECT_EQ(ErrorsOf(reply), "error:operation-failed warning:partial-operation");
  EXPECT_STREQ(p.reply.child("rpc-error").child_value("error-message"), "locked & busy");
  EXPECT_STREQ(p.reply.child("rpc-error").child_value("error-type"), "application");
  // One real error is enough to withhold <ok/> and to leave the configuration alone. With only a
  // warning, as in the acl edit next, <ok/> is still sent.
  EXPECT_FALSE(p.reply.child("ok"));
  EXPECT_EQ(Summary(), kStart);

  reply = Send(acl_edit);
  EXPECT_EQ(ErrorsOf(reply), "warning:partial-operation");
  EXPECT_NE(reply.find("<ok/>"), std::string::npos);
  // A warning on a read still delivers the data.
  reply = Send(GetConfig(
      Ns("<qos xmlns='$Q'><qosIfQoss><qosIfLrs><qosIfLr><ifName>100GE1/0/2</ifName></qosIfLr>"
         "</qosIfLrs></qosIfQoss></qos>")));
  EXPECT_EQ(ErrorsOf(reply), "warning:partial-operation");
  EXPECT_NE(DataOf(reply).find("<cir>200</cir>"), std::string::npos);

  // A fault used up by `times` stops firing; clearing removes the rest.
  sw_->ClearFaults();
  // Without a list of operations the fault fits any rpc, and the error details are left at their
  // defaults. `times` lets it fire once.
  sw_->AddFault({.kind = FaultKind::kRpcError, .times = 1});
  EXPECT_EQ(ErrorsOf(Send(qos_edit)), "error:operation-failed");
  EXPECT_EQ(ErrorsOf(Send(qos_edit)), "");
  // A used-up fault is taken off the list, not merely skipped.
  EXPECT_TRUE(sw_->Faults().empty());
}

TEST_F(EngineTest, ReplyShapingFaults) {
  const std::string get = Get(Ns("<qos xmlns='$Q'/>"));
  // `parses` and `empty_data` describe the reply text, the other fields its flags. For a drop the
  // engine still hands over a full text that parses; it is cut only when the session is served, as
  // HangAndDrop shows.
  struct Case {
    Fault fault;
    bool hang, drop, parses, empty_data;
    int delay_ms;
  };
  const Case cases[] = {
      {{.kind = FaultKind::kHang}, true, false, true, false, 0},
      {{.kind = FaultKind::kDrop}, false, true, true, false, 0},
      {{.kind = FaultKind::kDelay, .delay = std::chrono::milliseconds(250)},
       false,
       false,
       true,
       false,
       250},
      {{.kind = FaultKind::kMalformed}, false, false, false, false, 0},
      {{.kind = FaultKind::kEmptyData}, false, false, true, true, 0},
      // A fault for another operation leaves get alone.
      {{.kind = FaultKind::kHang, .operations = {"edit-config"}}, false, false, true, false, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    sw_->AddFault(c.fault);
    Reply r = engine_->Handle(get);
    std::string name(FaultKindName(c.fault.kind));
    EXPECT_EQ(r.hang, c.hang) << name;
    EXPECT_EQ(r.drop, c.drop) << name;
    EXPECT_EQ(r.delay.count(), c.delay_ms) << name;
    // A hung reply is never sent, so only its flags are checked.
    if (c.hang) continue;
    Parsed p;
    Parse(r.text, p);
    EXPECT_EQ(p.ok, c.parses) << name << ": " << r.text;
    if (c.parses) {
      // An empty string from DataOf means that <data> is present and empty. A reply that had lost
      // the element would give "<no data>" and fail the empty-data row.
      EXPECT_EQ(DataOf(r.text) == "", c.empty_data) << name << ": " << r.text;
    }
  }
}

// The hostile shapes come as a source of wire bytes: the endless ones never
// give a client a message, however much it reads; the deep one is one whole,
// well-formed message.
TEST_F(EngineTest, HostileShapesAreSentPieceByPiece) {
  const std::string get = Get(Ns("<qos xmlns='$Q'/>"));
  struct Case {
    Fault fault;
    Framing framing;  // as a client reads it
  };
  const Case endless[] = {
      {{.kind = FaultKind::kEndlessHello}, Framing::kEndOfMessage},
      {{.kind = FaultKind::kEndlessChunks}, Framing::kChunked},
      {{.kind = FaultKind::kHugeChunk}, Framing::kChunked},
      {{.kind = FaultKind::kNoEndMark}, Framing::kEndOfMessage},
  };
  for (const Case& c : endless) {
    SetUp();
    sw_->AddFault(c.fault);
    // The endless hello takes the place of the server's greeting, so it is fetched with Hello. The
    // other shapes replace the answer to an rpc.
    const bool hello = c.fault.kind == FaultKind::kEndlessHello;
    Reply r = hello ? engine_->Hello() : engine_->Handle(get);
    std::string name(FaultKindName(c.fault.kind));
    // For these faults the reply brings a callable that yields the bytes piece by piece, since an
    // endless answer could not be held in one string.
    ASSERT_TRUE(r.wire) << name;
    FrameReader reader(c.framing);
    size_t sent = 0;
    // 8u << 20 is 8388608 bytes, that is 8 MiB. The loop ends by this count alone, as the source
    // itself must not run dry.
    while (sent < (8u << 20)) {  // well past any bound a test sets
      auto piece = r.wire();
      ASSERT_TRUE(piece) << name << " ended after " << sent << " bytes";
      if (sent == 0 && hello) {
        EXPECT_TRUE(piece->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?><hello"));
      }
      sent += piece->size();
      reader.Feed(*piece);
      auto m = reader.Next();
      // Two different things are checked: the bytes so far break no framing rule, and they do not
      // complete a message either. A client without a limit of its own would go on reading.
      ASSERT_TRUE(m) << name << ": " << m.error().text();
      ASSERT_FALSE(*m) << name << " gave a message";
    }
  }
  for (bool chunked : {false, true}) {
    SetUp();
    sw_->AddFault({.kind = FaultKind::kDeepNesting, .depth = 3});
    if (chunked) {
      // The engine uses chunked framing only after a client hello that offers base:1.1. The pass
      // without a hello stays with end-of-message.
      ASSERT_TRUE(engine_->AcceptClientHello(Ns(
          "<hello xmlns='$B'><capabilities><capability>urn:ietf:params:netconf:base:1.1</capability>"
          "</capabilities></hello>")));
    }
    Reply r = engine_->Handle(get);
    ASSERT_TRUE(r.wire);
    FrameReader reader(chunked ? Framing::kChunked : Framing::kEndOfMessage);
    std::optional<std::string> message;
    // Unlike the endless shapes this source runs out, and an empty result ends the loop.
    while (auto piece = r.wire()) {
      // The piece that completes the message must be the last one. Any piece after it would be
      // read as the start of another message.
      ASSERT_FALSE(message) << "bytes after the end";
      reader.Feed(*piece);
      auto m = reader.Next();
      ASSERT_TRUE(m) << m.error().text();
      if (*m) message = **m;
    }
    ASSERT_TRUE(message) << "chunked " << chunked;
    // Depth 3 gives exactly three nested elements inside <data>.
    EXPECT_EQ(DataOf(*message), "<a><a><a></a></a></a>") << *message;
  }
}

TEST_F(EngineTest, HelloAndEnvelope) {
  Parsed hello;
  Parse(engine_->Hello().text, hello);
  EXPECT_EQ(hello.reply.child("session-id").text().as_uint(), engine_->session_id());
  std::vector<std::string> caps;
  for (pugi::xml_node c : hello.reply.child("capabilities").children("capability"))
    caps.push_back(c.text().get());
  // Stops the test before the two fixed positions are read from a list that may be too short.
  ASSERT_GE(caps.size(), 2u);
  EXPECT_EQ(caps[0], "urn:ietf:params:netconf:base:1.0");
  EXPECT_EQ(caps[1], "urn:ietf:params:netconf:base:1.1");

  sw_->AddFault({.kind = FaultKind::kNoSessionId});
  sw_->AddFault(
      {.kind = FaultKind::kDelay, .operations = {"hello"}, .delay = std::chrono::milliseconds(5)});
  // Faults are set on the switch and not on an engine, so a second session on the same switch
  // meets them. The first engine has already given its hello and is not affected.
  Engine second(*sw_);
  EXPECT_NE(second.session_id(), engine_->session_id());
  Reply r = second.Hello();
  Parse(r.text, hello);
  EXPECT_FALSE(hello.reply.child("session-id"));
  // The greeting can be named in a fault's list of operations as "hello", although it is not an
  // rpc. The delay is passed on in the reply as a number of milliseconds.
  EXPECT_EQ(r.delay.count(), 5);

  // The reply carries the rpc's attributes; message ids need not be numbers.
  std::string reply =
      Send(Ns("<nc:rpc xmlns:nc='$B' message-id='urn:uuid:42' extra='x'><nc:lock><nc:target>"
              "<nc:running/></nc:target></nc:lock></nc:rpc>"));
  Parsed p;
  Parse(reply, p);
  // The request used the prefix nc. The reply comes without a prefix and declares the base
  // namespace as its default instead.
  EXPECT_STREQ(p.reply.name(), "rpc-reply");
  EXPECT_STREQ(p.reply.attribute("message-id").value(), "urn:uuid:42");
  EXPECT_STREQ(p.reply.attribute("extra").value(), "x");
  EXPECT_STREQ(p.reply.attribute("xmlns").value(), kNsBase);
  EXPECT_TRUE(p.reply.child("ok"));

  struct Case {
    const char* name;
    std::string message;
    const char* errors;
  };
  const Case cases[] = {
      {"no message-id", Ns("<rpc xmlns='$B'><get/></rpc>"), "error:missing-attribute"},
      {"unknown operation", Rpc("<kill-session><session-id>9</session-id></kill-session>"),
       "error:operation-not-supported"},
      {"candidate datastore", Rpc("<get-config><source><candidate/></source></get-config>"),
       "error:invalid-value"},
      {"xpath filter", Rpc("<get><filter type='xpath' select='/qos'/></get>"),
       "error:operation-not-supported"},
      {"not XML", "<rpc message-id='1'><get>", "error:malformed-message"},
  };
  // Each of these is answered with an rpc-error, even the text that is not XML, and the engine
  // goes on to take the next message.
  for (const Case& c : cases) EXPECT_EQ(ErrorsOf(Send(c.message)), c.errors) << c.name;

  Reply close = engine_->Handle(Rpc("<close-session/>", "77"));
  // The flag tells the caller to end the session after sending the reply, which is still a normal
  // <ok/>.
  EXPECT_TRUE(close.close);
  EXPECT_NE(close.text.find("<ok/>"), std::string::npos);

  // Every rpc is recorded with its operation and its full text.
  std::vector<RecordedRpc> rpcs = sw_->Rpcs();
  // One lock, the five refused messages and the close-session make seven. Refused and unreadable
  // messages are recorded as well, while hellos are not.
  ASSERT_EQ(rpcs.size(), 7u);
  EXPECT_EQ(rpcs[0].operation, "lock");
  EXPECT_EQ(rpcs[0].message_id, "urn:uuid:42");
  EXPECT_EQ(rpcs.back().operation, "close-session");
  EXPECT_EQ(rpcs.back().xml, Rpc("<close-session/>", "77"));
  // The one match is the refused read of the candidate datastore, so the operation name is
  // recorded before the request is judged.
  EXPECT_EQ(sw_->Rpcs("get-config").size(), 1u);
}

TEST_F(EngineTest, HundredThousandArpEntries) {
  // Writing an empty list removes the two ARP entries of the fixture, which would otherwise make
  // the count 100002.
  sw_->datastore().WriteEntries(kArpPath, {}).value();
  GenerateArp(sw_->datastore(), 100000);
  std::string reply =
      Send(Get(Ns("<arp xmlns='$A'><arpTables><arpTable><ipAddr/><macAddr/><styleType/><ifName/>"
                  "<work-if-name/><slotId/></arpTable></arpTables></arp>")));
  Parsed p;
  Parse(reply, p);
  ASSERT_TRUE(p.ok);
  // Pugixml returns empty nodes for missing children, so a reply without these containers leads to
  // a count of zero and not to a crash.
  pugi::xml_node table = p.reply.child("data").child("arp").child("arpTables");
  size_t n = 0;
  for (pugi::xml_node e : table.children("arpTable")) {
    ++n;
    EXPECT_FALSE(e.child("vrfName")) << "not selected";
  }
  EXPECT_EQ(n, 100000u);
  EXPECT_STREQ(table.last_child().child_value("ipAddr"), "11.1.134.160");
}

// ---- ServeSession over a socket pair: framing -------------------------------------------

class Peer {
 public:
  // fds_[0] is the test's end and fds_[1] the server's. The check is an EXPECT because the fatal
  // assertions of gtest cannot be used in a constructor.
  explicit Peer(Switch& sw) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    // Must exist before the thread starts, as the thread uses it right away.
    stream_ = std::make_unique<FdStream>(fds_[1], fds_[1]);
    // Like the front doors, close the connection once the session is over.
    server_ = std::thread([&sw, this] {
      ServeSession(sw, *stream_, ctx_);
      // Shutting down gives the test's end an end-of-file, which ReadToEnd waits for. The
      // descriptor itself stays open until the destructor has joined the thread.
      shutdown(fds_[1], SHUT_RDWR);
    });
  }
  ~Peer() {
    // The shutdown wakes a server that is still waiting for input, as it is after a hang fault.
    // Without it the join could wait forever. The descriptors are closed only once the thread is
    // gone.
    shutdown(fds_[0], SHUT_RDWR);
    server_.join();
    close(fds_[0]);
    close(fds_[1]);
  }
  void Write(std::string_view s) {
    // A short write counts as a failure too. The assertion leaves only this function, so the
    // calling test carries on and fails at its next check.
    ASSERT_EQ(write(fds_[0], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // Everything the server sends until it closes its end.
  std::string ReadToEnd() {
    std::string all;
    char buf[65536];
    // Blocks until the server's end is shut down, so it is only for exchanges that end the
    // session.
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) all.append(buf, n);
    return all;
  }
  // Reads until `reader` yields one message.
  std::string ReadMessage(FrameReader& reader) {
    char buf[4096];
    for (;;) {
      // Asks the reader before the socket, since an earlier read may already have brought a whole
      // message. Reading first could block with that message at hand.
      auto m = reader.Next();
      // Failures come back as text in place of a message, so they show up in the comparison the
      // caller makes.
      if (!m) return "framing error: " + m.error().text();
      if (*m) return **m;
      ssize_t n = read(fds_[0], buf, sizeof buf);
      if (n <= 0) return "<closed>";
      reader.Feed(std::string_view(buf, n));
    }
  }
  // True when the server sent nothing within `ms` (and kept the connection).
  bool Silent(int ms) {
    // A closed connection makes poll return 1 as well, so silence here also means that the server
    // has not hung up.
    pollfd p{fds_[0], POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }

 private:
  int fds_[2];
  Context ctx_ = Context::Background();
  std::unique_ptr<FdStream> stream_;
  std::thread server_;
};

std::string ClientHello(bool v11) {
  // Base 1.0 is always offered, so chunked framing depends on the flag and on what the switch
  // offers.
  std::string caps = "<capability>urn:ietf:params:netconf:base:1.0</capability>";
  if (v11) caps += "<capability>urn:ietf:params:netconf:base:1.1</capability>";
  return Ns("<hello xmlns='$B'><capabilities>" + caps + "</capabilities></hello>");
}

TEST(ServeSessionTest, FramingFollowsBothHellos) {
  struct Case {
    const char* name;
    bool client_v11, base10_only, chunked;
  };
  const Case cases[] = {
      {"both say 1.1: chunked", true, false, true},
      {"client says 1.0 only: end-of-message", false, false, false},
      {"switch says 1.0 only: end-of-message", true, true, false},
  };
  for (const Case& c : cases) {
    // A chunk size as small as 7 makes the header of the first chunk predictable, which the check
    // on "\n#7\n" uses.
    Switch sw({.base10_only = c.base10_only, .chunk_size = 7});
    Peer peer(sw);
    FrameReader reader;
    // A fresh reader starts with end-of-message framing, the one both hellos use whatever is
    // agreed later.
    std::string hello = peer.ReadMessage(reader);
    EXPECT_EQ(hello.find("base:1.1") != std::string::npos, !c.base10_only) << c.name;
    Framing framing = c.chunked ? Framing::kChunked : Framing::kEndOfMessage;
    // The hello and the first rpc in one write: the rpc must be read with the new framing.
    std::string rpc1 = Get(Ns("<system xmlns='$S'/>"));
    std::string rpc2 = Rpc("<close-session/>", "2");
    peer.Write(EncodeEndOfMessage(ClientHello(c.client_v11)) + EncodeFrame(framing, rpc1));
    // The second rpc in two chunks, split across two writes.
    std::string second =
        framing == Framing::kChunked ? EncodeChunked(rpc2, 10) : EncodeEndOfMessage(rpc2);
    // The first write ends after five bytes, so the server has to keep an incomplete message and
    // wait for the remainder.
    peer.Write(second.substr(0, 5));
    peer.Write(second.substr(5));
    // This returns because the second rpc is a close-session, after which the server ends the
    // connection.
    std::string rest = peer.ReadToEnd();
    // Replies in the agreed framing, chunks no larger than the switch's chunkSize.
    EXPECT_EQ(rest.find("]]>]]>") == std::string::npos, c.chunked) << c.name;
    // rfind with position 0 looks only at the very start. The first reply must open with a header
    // that announces seven bytes.
    EXPECT_EQ(rest.rfind("\n#7\n", 0) == 0, c.chunked) << c.name;
    // Safe to switch here because the hello has been taken out, and the server sent no reply
    // before the client had written. No reply bytes can have been read under the old framing.
    reader.SetFraming(framing);
    reader.Feed(rest);
    auto r1 = reader.Next();
    auto r2 = reader.Next();
    // For each result the first test rules out a framing error and the second makes sure that a
    // message was complete.
    ASSERT_TRUE(r1 && *r1 && r2 && *r2) << c.name;
    EXPECT_EQ(DataOf(**r1),
              Ns("<system xmlns=\"$S\"><systemInfo><sysName>HUAWEI</sysName><productVer>"
                 "V200R019C10SPC800</productVer></systemInfo></system>"))
        << c.name;
    EXPECT_NE(r2.value()->find("<ok/>"), std::string::npos) << c.name;
  }
}

TEST(ServeSessionTest, SessionEndsOnBadHellos) {
  struct Case {
    const char* name;
    std::string hello;
    bool base10_only;
  };
  // In the first row the switch knows only 1.0 and the client only 1.1, so there is no version to
  // agree on. The other two rows offer a usable version or none at all, but break the form of a
  // client hello.
  const Case cases[] = {
      {"no base capability in common",
       Ns("<hello xmlns='$B'><capabilities><capability>urn:ietf:params:netconf:base:1.1</capability>"
          "</capabilities></hello>"),
       true},
      {"an rpc instead of a hello", Rpc("<get/>"), false},
      {"a client hello with a session-id",
       Ns("<hello xmlns='$B'><capabilities><capability>"
          "urn:ietf:params:netconf:base:1.0</capability></capabilities>"
          "<session-id>4</session-id></hello>"),
       false},
  };
  for (const Case& c : cases) {
    Switch sw({.base10_only = c.base10_only});
    Peer peer(sw);
    peer.Write(EncodeEndOfMessage(c.hello));
    std::string all = peer.ReadToEnd();  // returns once the switch closed the session
    // The switch's own hello is part of what was read, so the output is not empty. What must be
    // absent is an answer to an rpc.
    EXPECT_EQ(all.find("rpc-reply"), std::string::npos) << c.name;
  }
}

TEST(ServeSessionTest, HangAndDrop) {
  {
    // The switch is declared before the peer, so the peer's destructor joins the server thread
    // while the switch still exists.
    Switch sw({});
    sw.AddFault({.kind = FaultKind::kHang, .operations = {"get"}});
    Peer peer(sw);
    FrameReader reader;
    // Takes the server's hello off the socket. Left there, it would make the silence check below
    // fail.
    peer.ReadMessage(reader);
    reader.SetFraming(Framing::kChunked);
    peer.Write(EncodeEndOfMessage(ClientHello(true)) + EncodeChunked(Get("")));
    peer.Write(EncodeChunked(Rpc("<close-session/>", "2")));
    // A hung switch answers nothing, not even later rpcs, but keeps the
    // connection; the peer closing ends the session (the destructor joins).
    EXPECT_TRUE(peer.Silent(300));
    // The later close-session is not even recorded, so the server stops taking rpcs once it hangs.
    EXPECT_EQ(sw.Rpcs().size(), 1u);
  }
  {
    Switch sw({});
    sw.AddFault({.kind = FaultKind::kDrop, .operations = {"get"}});
    Peer peer(sw);
    FrameReader reader;
    peer.ReadMessage(reader);
    // The client offers only 1.0 here, so a complete reply would end in the end-of-message mark.
    peer.Write(EncodeEndOfMessage(ClientHello(false)) + EncodeEndOfMessage(Get("")));
    std::string partial = peer.ReadToEnd();
    // The reply has begun but its end mark never comes, which shows that the connection was cut in
    // the middle of a message and not before it.
    EXPECT_NE(partial.find("<rpc-reply"), std::string::npos);
    EXPECT_EQ(partial.find("]]>]]>"), std::string::npos);
  }
}

}  // namespace
}  // namespace qos::switchsim
