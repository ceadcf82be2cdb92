// What each device operation makes of its call's outcome, without a switch:
// results, empty replies, and every error and log text.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/strf.h"
#include "netconf/manager.h"
#include "netconf/op_results.h"
#include "netconf/ops_support.h"
#include "netconf/session.h"
#include "netconf/session_fakes.h"

namespace qos {
namespace {

using Reply = Result<std::string>;
// An operation's outcome rendered as text: its list as %+v, "ok" for a
// write, or its error.
using Op = std::function<Result<std::string>(const Reply&)>;

// Adapts an operation's result function that yields a list. The reply goes to f unchanged, so
// empty, blank and malformed text reach its decoder as they are. The adapter is a plain lambda
// around f, with no session or switch involved.
template <class F>
Op Read(F f) {
  return [f](const Reply& r) -> Result<std::string> {
    auto got = f(r);
    // The error object is handed on, not just its text, because the first test asks it for root()
    // as well as text().
    if (!got) return Fail(got.error());
    return Strf("%+v", *got);
  };
}

// Adapts an operation's result function that yields no data. Such a function takes a Result<void>,
// so the text of a successful reply is dropped before the call and only success or the error gets
// through.
template <class F>
Op Write(F f) {
  return [f](const Reply& r) -> Result<std::string> {
    // Both arms are spelled as Result<void> because the conditional operator needs one common
    // type. The failing arm carries the error over whole, which keeps its root reachable after f
    // has wrapped it.
    auto got = f(r ? Result<void>() : Result<void>(Fail(r.error())));
    if (!got) return Fail(got.error());
    return std::string("ok");
  };
}

// The tests share one log tail, so each has to empty it before its first check. The leading colons
// in ::testing::Test matter: inside namespace qos a bare testing:: names qos::testing, where
// MainLogTail lives.
class OpResults : public ::testing::Test {
 protected:
  // Reading also consumes: a second call straight after the first returns nothing. The tests use
  // it both to check lines and, with the result ignored, to discard old ones.
  static std::vector<std::string> Logged() { return log->Take(); }
  static void SetUpTestSuite() {
    // The suite set-up can run more than once in a process, for example with --gtest_repeat. The
    // check keeps the first tail, and with it the position up to which the log has been read.
    if (!log) log = new testing::MainLogTail();
  }
  static inline testing::MainLogTail* log = nullptr;
};

// The call failed; the reply is empty or blank; it holds text but no element;
// it is not XML. Each expectation is the result (or error text) and the main
// log's new lines ("" for none).
struct Expect {
  // Stays nullptr in the Expect members that a row leaves out, which is how the loop below
  // recognises a write.
  const char* result;
  // The complete line including its level, such as "ERROR Failed to get GetInterfaces: EOF". One
  // string is enough because no input here is expected to log more than one line.
  const char* log;
};
// A read fills all four expectations. A write gives call_failed only, and aggregate initialization
// leaves the other three with null pointers that must not be turned into strings.
struct Row {
  const char* name;
  Op op;
  Expect call_failed, empty, no_element, malformed;
};

// Serves as the text of the failed call and as the root cause expected afterwards. The table
// repeats it in full because a constant cannot be joined to neighbouring string literals.
constexpr const char* kCallErr = "netconf error: application operation-failed: boom";
// Not blank, so it gets past a check for empty data, yet it has no tag for a decoder to find. That
// is why several rows expect EOF for it.
constexpr const char* kNoElement = "no element here";
constexpr const char* kMalformed = "<qos><a></qos>";
// A macro and not a constant, so that the compiler can join it to the literals around it: "xml
// decode: " SYNTAX ", raw: ..." becomes one string. The text matches kMalformed, where </qos>
// arrives while <a> is still open.
#define SYNTAX "XML syntax error on line 1: element <a> closed by </qos>"

TEST_F(OpResults, EveryOperationOnFailedEmptyAndUnreadableReplies) {
  // The texts differ between operations in small ways, and the comparison is exact.
  // GetInterfaceDsLevel has two spaces after "raw:" where GetArpTable has one, and it logs a
  // failed call but not a failed decode. The policy and ACL reads log nothing and turn text
  // without an element into an empty list. Making these uniform in the operations breaks the rows
  // here.
  const Row rows[] = {
      {"GetInterfaceDsLevel",
       Read(GetInterfaceDsLevelResult),
       {kCallErr,
        "ERROR Failed to get GetInterfaces: netconf error: application operation-failed: boom"},
       {"[]", ""},
       {"xml decode: EOF, raw:  no element here", ""},
       {"xml decode: " SYNTAX ", raw:  <qos><a></qos>", ""}},
      {"GetInterfacesQosLR",
       Read(GetInterfacesQosLrResult),
       {kCallErr,
        "ERROR Failed to get GetInterfaces: netconf error: application operation-failed: boom"},
       {"[]", ""},
       {"EOF", "ERROR Failed to get GetInterfaces: EOF"},
       {SYNTAX, "ERROR Failed to get GetInterfaces: " SYNTAX}},
      {"GetGlobalTrafficPolicy",
       Read(GetGlobalTrafficPolicyResult),
       {"failed to get ACL group: netconf error: application operation-failed: boom", ""},
       {"[]", ""},
       {"[]", ""},
       {"failed to decode ACL config: " SYNTAX, ""}},
      {"GetArpTable",
       Read(GetArpTableResult),
       {"failed to execute NETCONF request: netconf error: application operation-failed: boom",
        "ERROR GetArpTable err: netconf error: application operation-failed: boom"},
       {"[]", ""},
       {"xml decode: EOF, raw: no element here", "ERROR GetArpTable err: EOF"},
       {"xml decode: " SYNTAX ", raw: <qos><a></qos>", "ERROR GetArpTable err: " SYNTAX}},
      {"GetArpTableForSwitch6850",
       Read(GetArpTableForSwitch6850Result),
       {"failed to execute NETCONF request: netconf error: application operation-failed: boom",
        "ERROR GetArpTable err: netconf error: application operation-failed: boom"},
       {"[]", ""},
       {"xml decode: EOF, raw: no element here", "ERROR GetArpTable err: EOF"},
       {"xml decode: " SYNTAX ", raw: <qos><a></qos>", "ERROR GetArpTable err: " SYNTAX}},
      {"GetMacAddress",
       Read(GetMacAddressResult),
       {"failed to execute NETCONF request: netconf error: application operation-failed: boom",
        "ERROR GetMacAddressTable err: netconf error: application operation-failed: boom"},
       {"xml decode: EOF, raw: ", "ERROR GetMacAddressTable err: EOF"},  // no empty shortcut
       {"xml decode: EOF, raw: no element here", "ERROR GetMacAddressTable err: EOF"},
       {"xml decode: " SYNTAX ", raw: <qos><a></qos>", "ERROR GetMacAddressTable err: " SYNTAX}},
      {"GetIpv4AclGroup",
       Read(GetIpv4AclGroupResult),
       {"failed to get ACL group: netconf error: application operation-failed: boom", ""},
       {"[]", ""},
       {"[]", ""},
       {"failed to decode ACL config: " SYNTAX, ""}},
      {"GetIpv6AclGroup",
       Read(GetIpv6AclGroupResult),
       {"failed to get ACL group: netconf error: application operation-failed: boom", ""},
       {"[]", ""},
       {"[]", ""},
       {"failed to decode ACL config: " SYNTAX, ""}},
      // Writes: an edit's reply carries no data, so only success and failure.
      {"SetInterfacesDsLevel",
       Write(SetInterfacesDsLevelResult),
       {"EditConfig err: netconf error: application operation-failed: boom",
        "ERROR EditConfig err: netconf error: application operation-failed: boom"}},
      {"SetInterfacesQosLR",
       Write(SetInterfacesQosLrResult),
       {"EditConfig err: netconf error: application operation-failed: boom",
        "ERROR EditConfig err: netconf error: application operation-failed: boom"}},
      {"SetGlobalTrafficPolicy",
       Write(SetGlobalTrafficPolicyResult),
       {"SetGlobalTrafficPolicy err: netconf error: application operation-failed: boom",
        "ERROR SetGlobalTrafficPolicy err: netconf error: application operation-failed: boom"}},
      {"RemoveGlobalTrafficPolicy",
       Write(RemoveGlobalTrafficPolicyResult),
       {"RemoveGlobalTrafficPolicy err: netconf error: application operation-failed: boom",
        "ERROR RemoveGlobalTrafficPolicy err: netconf error: application operation-failed: boom"}},
      {"Set/RemoveIpv4AclRules",
       Write(Ipv4AclEditResult),
       {"设置 IPv4 ACL 失败: netconf error: application operation-failed: boom", ""}},
      {"Set/RemoveIpv6AclRules",
       Write(Ipv6AclEditResult),
       {"设置 IPv6 ACL 失败: netconf error: application operation-failed: boom", ""}},
  };
  // Discards what earlier tests in this process logged, which would otherwise be counted against
  // the first row.
  Logged();
  for (const Row& row : rows) {
    // Must be settled before the inputs are built: for a write the three read expectations hold
    // null pointers. A read row that forgot its empty expectation would be run as a write and be
    // expected to give "ok".
    const bool write = row.empty.result == nullptr;
    struct Input {
      const char* what;
      Reply reply;
      Expect want;
    };
    // The one input that reads and writes share. Everything an operation adds to kCallErr, in its
    // error or in the log, is its own doing.
    std::vector<Input> inputs = {{"call failed", Fail(Error(kCallErr)), row.call_failed}};
    if (write) {
      inputs.push_back({"edit done", std::string(), {"ok", ""}});
    } else {
      inputs.push_back({"empty data", std::string(), row.empty});
      // Whitespace alone has the same expectation as no data at all, so an operation's shortcut
      // for empty replies has to ignore blanks, tabs and line ends. GetMacAddress is the
      // exception, handled below.
      inputs.push_back({"blank data", std::string(" \r\n\t "), row.empty});
      inputs.push_back({"no element", std::string(kNoElement), row.no_element});
      inputs.push_back({"malformed", std::string(kMalformed), row.malformed});
    }
    for (const Input& in : inputs) {
      SCOPED_TRACE(std::string(row.name) + ", " + in.what);
      // A copy, because the expectation for one input is replaced below.
      std::string want = in.want.result;
      // GetMacAddress quotes the raw reply even when it is blank, so its two empty inputs give
      // different texts: "raw: " followed by nothing, and "raw: " followed by the five blank
      // characters. The names are wrapped in std::string because == on two const char* compares
      // addresses.
      if (std::string(row.name) == "GetMacAddress" && std::string(in.what) == "blank data") {
        want = "xml decode: EOF, raw:  \r\n\t ";  // the raw part keeps the blanks
      }
      auto got = row.op(in.reply);
      // One column holds either outcome: the rendered list or "ok" on success, the error text on
      // failure.
      EXPECT_EQ(got ? *got : got.error().text(), want);
      if (!got) {
        // Wrapped or passed on, the root cause stays reachable.
        const std::string root = got.error().root().text();
        // The inputs lead to just these three causes: the failed call, data that ends before any
        // element, and the mismatched tag. Prefixes such as "xml decode: " belong to the outer
        // error and must not appear in the root.
        EXPECT_TRUE(root == kCallErr || root == "EOF" || root == SYNTAX) << root;
      }
      std::vector<std::string> want_log;
      // Tests the first character, so "" adds nothing and the expected list stays empty.
      if (*in.want.log) want_log.push_back(in.want.log);
      // Comparing whole lists catches a missing line, an extra one and a line logged twice. The
      // call also empties the tail for the next input, so it has to run in each pass.
      EXPECT_EQ(Logged(), want_log);
    }
  }
}

// Feeds complete reply data to the read functions and checks which elements end up in which field,
// what an absent element gives, and how a value of the wrong type is reported.
TEST_F(OpResults, RecordsReadFromReplies) {
  struct Case {
    const char* name;
    Op op;
    const char* data;
    const char* want;  // %+v of the list, or the error text
    const char* log;
  };
  // An absent element leaves its field at the default: no <cir> gives Cir:0, no <dsName> an empty
  // name. A present but unreadable value fails the whole read, as "fast" and "one" show. Flags
  // accept "1" as well as "true", but not "on". Elements without a field are skipped, such as
  // vrfName in the plain ARP read. For GetMacAddress, <mac/> is an empty table, whereas a reply
  // with no data at all is an error. Rules of several ACL groups come back as one list in document
  // order.
  const Case cases[] = {
      {"ds trust", Read(GetInterfaceDsLevelResult),
       R"(<qos xmlns="urn:q"><qosIfQoss><qosIfTrustUps>
          <qosIfTrustUp><ifName>10GE1/0/1</ifName><dsName>default</dsName></qosIfTrustUp>
          <qosIfTrustUp><ifName>10GE1/0/2</ifName></qosIfTrustUp></qosIfTrustUps></qosIfQoss></qos>)",
       "[{IfName:10GE1/0/1 DsName:default} {IfName:10GE1/0/2 DsName:}]", ""},
      {"rate limits, one without cir", Read(GetInterfacesQosLrResult),
       R"(<qos><qosIfQoss><qosIfLrs><qosIfLr><ifName>100GE1/0/1</ifName><cir>3333333</cir></qosIfLr>
          <qosIfLr><ifName>100GE1/0/2</ifName></qosIfLr></qosIfLrs></qosIfQoss></qos>)",
       "[{IfName:100GE1/0/1 Cir:3333333} {IfName:100GE1/0/2 Cir:0}]", ""},
      {"rate limit with a cir that is no number", Read(GetInterfacesQosLrResult),
       R"(<qos><qosIfQoss><qosIfLrs><qosIfLr><ifName>100GE1/0/1</ifName><cir>fast</cir></qosIfLr>
          </qosIfLrs></qosIfQoss></qos>)",
       R"(strconv.ParseInt: parsing "fast": invalid syntax)",
       R"(ERROR Failed to get GetInterfaces: strconv.ParseInt: parsing "fast": invalid syntax)"},
      {"global policies", Read(GetGlobalTrafficPolicyResult),
       R"(<qos><qosGlobalCfgs><qosGlobalPolicyApplys><qosGlobalPolicyApply><policyName>PBR_100GE1/0/1</policyName>
          <direction>inbound</direction></qosGlobalPolicyApply></qosGlobalPolicyApplys></qosGlobalCfgs></qos>)",
       "[{PolicyName:PBR_100GE1/0/1 Direction:inbound}]", ""},
      {"arp", Read(GetArpTableResult),
       R"(<arp><arpTables><arpTable><ipAddr>10.1.1.1</ipAddr><macAddr>00e0-fc12-3456</macAddr>
          <styleType>dynamic</styleType><ifName>Vlanif10</ifName><slotId>1</slotId>
          <work-if-name>10GE1/0/3</work-if-name><vrfName>x</vrfName></arpTable></arpTables></arp>)",
       "[{IpAddr:10.1.1.1 MacAddr:00e0-fc12-3456 StyleType:dynamic IfName:Vlanif10 SlotId:1 "
       "WorkIfName:10GE1/0/3}]",
       ""},
      {"arp 6850", Read(GetArpTableForSwitch6850Result),
       R"(<arp><arpTables><arpTable><ipAddr>10.1.1.1</ipAddr><vrfName>_public_</vrfName>
          <macAddr>00e0-fc12-3456</macAddr><styleType>dynamic</styleType><ifName>Vlanif10</ifName>
          </arpTable></arpTables></arp>)",
       "[{IpAddr:10.1.1.1 VrfName:_public_ MacAddr:00e0-fc12-3456 StyleType:dynamic "
       "IfName:Vlanif10}]",
       ""},
      {"mac", Read(GetMacAddressResult),
       R"(<mac><vlanFdbDynamics><vlanFdbDynamic><slotId>1</slotId><vlanId>10</vlanId>
          <macAddress>00e0-fc12-3456</macAddress><macType>dynamic</macType><outIfName>10GE1/0/3</outIfName>
          <learnedPeriod>300</learnedPeriod></vlanFdbDynamic></vlanFdbDynamics></mac>)",
       "[{SlotId:1 VlanId:10 MacAddress:00e0-fc12-3456 MacType:dynamic OutIfName:10GE1/0/3 "
       "LearnedPeriod:300}]",
       ""},
      {"mac, empty table", Read(GetMacAddressResult), "<mac/>", "[]", ""},
      {"acl ipv4, two groups joined in order", Read(GetIpv4AclGroupResult),
       R"(<acl><aclGroups>
          <aclGroup><aclNumOrName>3000</aclNumOrName><aclRuleAdv4s>
            <aclRuleAdv4><aclRuleName>rule_1</aclRuleName><aclRuleID>1</aclRuleID><aclAction>permit</aclAction>
              <aclLogFlag>false</aclLogFlag><aclProtocol>0</aclProtocol><aclSourceIp>10.0.0.1</aclSourceIp>
              <aclSrcWild>0.0.0.0</aclSrcWild><aclDestIp>0.0.0.0</aclDestIp><aclDestWild>255.255.255.255</aclDestWild>
              <vrfName>_public_</vrfName><aclTtlExpired>false</aclTtlExpired><aclProtocolZero>1</aclProtocolZero>
            </aclRuleAdv4>
            <aclRuleAdv4><aclRuleName>rule_2</aclRuleName><aclRuleID>2</aclRuleID></aclRuleAdv4>
          </aclRuleAdv4s></aclGroup>
          <aclGroup><aclNumOrName>3001</aclNumOrName><aclRuleAdv4s>
            <aclRuleAdv4><aclRuleName>rule_9</aclRuleName><aclRuleID>9</aclRuleID></aclRuleAdv4>
          </aclRuleAdv4s></aclGroup>
          </aclGroups></acl>)",
       "[{AclRuleName:rule_1 AclRuleID:1 AclAction:permit AclLogFlag:false AclProtocol:0 "
       "AclSourceIp:10.0.0.1 "
       "AclSrcWild:0.0.0.0 AclDestIp:0.0.0.0 AclDestWild:255.255.255.255 VrfName:_public_ "
       "AclTtlExpired:false "
       "AclProtocolZero:true} "
       "{AclRuleName:rule_2 AclRuleID:2 AclAction: AclLogFlag:false AclProtocol:0 AclSourceIp: "
       "AclSrcWild: "
       "AclDestIp: AclDestWild: VrfName: AclTtlExpired:false AclProtocolZero:false} "
       "{AclRuleName:rule_9 AclRuleID:9 AclAction: AclLogFlag:false AclProtocol:0 AclSourceIp: "
       "AclSrcWild: "
       "AclDestIp: AclDestWild: VrfName: AclTtlExpired:false AclProtocolZero:false}]",
       ""},
      {"acl ipv4, rule id no number", Read(GetIpv4AclGroupResult),
       R"(<acl><aclGroups><aclGroup><aclRuleAdv4s><aclRuleAdv4><aclRuleID>one</aclRuleID>
          </aclRuleAdv4></aclRuleAdv4s></aclGroup></aclGroups></acl>)",
       R"(failed to decode ACL config: strconv.ParseInt: parsing "one": invalid syntax)", ""},
      {"acl ipv6, a flag that is no flag", Read(GetIpv6AclGroupResult),
       R"(<acl><aclGroup6s><aclGroup6><aclRuleAdv6s><aclRuleAdv6><aclLogFlag>on</aclLogFlag>
          </aclRuleAdv6></aclRuleAdv6s></aclGroup6></aclGroup6s></acl>)",
       R"(failed to decode ACL config: strconv.ParseBool: parsing "on": invalid syntax)", ""},
      {"acl ipv6", Read(GetIpv6AclGroupResult),
       R"(<acl><aclGroup6s><aclGroup6><aclNumOrName>3000</aclNumOrName><aclRuleAdv6s>
          <aclRuleAdv6><aclRuleName>rule_7</aclRuleName><aclRuleID>7</aclRuleID><aclAction>permit</aclAction>
          <aclLogFlag>true</aclLogFlag><aclProtocol>0</aclProtocol><aclSourceIp>2001:db8::5</aclSourceIp>
          <aclSrcWild>128</aclSrcWild><vrfName>_public_</vrfName><aclSrcMaskMode>PositiveLength</aclSrcMaskMode>
          <aclDestMaskMode>PositiveLength</aclDestMaskMode><aclHoPort>true</aclHoPort></aclRuleAdv6>
          </aclRuleAdv6s></aclGroup6></aclGroup6s></acl>)",
       "[{AclRuleName:rule_7 AclRuleID:7 AclAction:permit AclLogFlag:true AclProtocol:0 "
       "AclSourceIp:2001:db8::5 "
       "AclSrcWild:128 VrfName:_public_ AclSrcMaskMode: AclDestMaskMode: AclHoPort:false}]",
       ""},
      {"acl ipv4 reply for another module top element", Read(GetIpv4AclGroupResult), "<other/>",
       "[]", ""},
  };
  Logged();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text converts to a successful Reply, so a failure in this test comes from decoding.
    auto got = c.op(std::string(c.data));
    EXPECT_EQ(got ? *got : got.error().text(), c.want);
    std::vector<std::string> want_log;
    if (*c.log) want_log.push_back(c.log);
    EXPECT_EQ(Logged(), want_log);
  }
}

// An edit counts as applied only when the switch says <ok/>: a reply without
// it (RFC 6241 allows none) fails the edit like an rpc-error does.
TEST_F(OpResults, EditRepliesWithoutOkFail) {
  // A complete rpc-error whose severity is only warning. The cases put it before <ok/>, before
  // <data/> and alone, to show that a warning neither fails an edit nor stands in for <ok/>.
  const std::string warning =
      "<rpc-error><error-type>application</error-type><error-tag>operation-failed</error-tag>"
      "<error-severity>warning</error-severity><error-message>w</error-message></rpc-error>";
  // The content is pasted between the rpc-reply tags as it stands, so "" produces a reply with no
  // child element.
  struct Case {
    std::string content;
    const char* error;  // nullptr: the edit succeeds
  };
  // The element's name decides, not its prefix: nc:ok bound to the base namespace passes, while
  // okay fails. Where warnings come first, the error names the element after them, so warning plus
  // <data/> reports <data>. Warnings alone and a reply without any element each have a text of
  // their own.
  const Case cases[] = {
      {"<ok/>", nullptr},
      {"<nc:ok xmlns:nc=\"urn:ietf:params:xml:ns:netconf:base:1.0\"/>", nullptr},
      {warning + "<ok/>", nullptr},
      {"<data/>", "rpc-reply holds <data> where ok was expected"},
      {warning + "<data/>", "rpc-reply holds <data> where ok was expected"},
      {warning, "rpc-reply holds only rpc-error warnings where ok was expected"},
      {"<okay/>", "rpc-reply holds <okay> where ok was expected"},
      {"", "rpc-reply holds no element"},
  };
  Logged();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // The hello offers base 1.0 only, which means end-of-message framing, so chunked has to be
    // false to match. The answer callback holds c by reference, which is fine because the peer is
    // created and destroyed within one pass of the loop.
    testing::FakePeer peer({.hello = testing::FakePeer::Hello({std::string(kCapBase10)}, "1"),
                            .chunked = false,
                            .answer = [&c](const std::string& req) {
                              // A NETCONF reply is matched to its request by message-id, so the id
                              // is copied from the request instead of being fixed.
                              return "<rpc-reply message-id=\"" + testing::MessageId(req) + "\">" +
                                     c.content + "</rpc-reply>";
                            }});
    auto session = NetconfSession::Open(peer.ClientTransport(), std::chrono::seconds(5));
    ASSERT_TRUE(session) << session.error().text();
    // The session is moved into the manager and must not be used through the old variable
    // afterwards.
    NetconfManager m(std::move(*session));
    auto done = m.SetInterfacesDsLevel({{"10GE1/0/1", "ds1"}});
    // Closed before the checks, because the success path leaves through continue and a failed
    // ASSERT returns from the test.
    m.Close();
    if (!c.error) {
      EXPECT_TRUE(done) << done.error().text();
      EXPECT_EQ(Logged(), std::vector<std::string>{});
      continue;
    }
    ASSERT_FALSE(done);
    // The operation puts its usual prefix before the cause, so <data/> gives "EditConfig err:
    // rpc-reply holds <data> where ok was expected", the same shape as a failed call in the first
    // test.
    EXPECT_EQ(done.error().text(), std::string("EditConfig err: ") + c.error);
    EXPECT_EQ(Logged(), std::vector<std::string>{std::string("ERROR EditConfig err: ") + c.error});
  }
}

}  // namespace
}  // namespace qos
