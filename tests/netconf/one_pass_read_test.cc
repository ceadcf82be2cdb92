// A read whose records are taken from its reply in the pass that scans the
// reply: the data's reader gets the session's scanner at the content's first
// element. Every read gives what reading the content's text after the scan
// gives (records, errors, their line numbers), a broken reply still fails as
// a broken message and breaks the session, and the reader is handed the
// content's first element once, or not at all.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strf.h"
#include "netconf/manager.h"
#include "netconf/op_results.h"
#include "netconf/ops_support.h"
#include "netconf/payload.h"
#include "netconf/session.h"
#include "netconf/session_fakes.h"
#include "netconf/xml_scan.h"

namespace qos {
namespace {

using namespace std::chrono_literals;
using testing::FakePeer;

// How the switch's reply to a request is put together around its body.
enum class Form { kWhole, kNoMessageId, kCutShort };

// Echoes the request's message-id, the attribute that pairs a reply with its call; kNoMessageId
// leaves it out. kCutShort drops only the closing rpc-reply tag, so any element left open inside
// the body has to come from the body itself.
std::string Reply(const std::string& request, const std::string& body, Form form = Form::kWhole) {
  std::string head = "<rpc-reply xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"";
  if (form != Form::kNoMessageId) head += " message-id=\"" + testing::MessageId(request) + "\"";
  return head + ">" + body + (form == Form::kCutShort ? "" : "</rpc-reply>");
}

// A session to a switch that answers every request with the same body.
std::unique_ptr<NetconfSession> OpenTo(FakePeer& peer) {
  // A function that returns a value cannot use ASSERT, so a failed open is recorded here and the
  // caller gets null.
  auto s = NetconfSession::Open(peer.ClientTransport(), 5s);
  EXPECT_TRUE(s) << s.error().text();
  return s ? std::move(*s) : nullptr;
}

// The answer runs long after this function returns, so body and form are captured by copy.
FakePeer::Options Answering(std::string body, Form form = Form::kWhole) {
  FakePeer::Options o{.hello =
                          FakePeer::Hello({std::string(kCapBase10), std::string(kCapBase11)}, "5")};
  o.answer = [body, form](const std::string& req) -> std::optional<std::string> {
    return Reply(req, body, form);
  };
  return o;
}

// The two ways of reading may return different types; printing the records with %+v turns both
// into strings that can be compared. An error is passed on as it is.
template <class R>
Result<std::string> Shown(const R& got) {
  if (!got) return Fail(got.error());
  return Strf("%+v", *got);
}

// A device read both ways: in the reply's own pass, and from the content's
// text once the raw call has returned it.
struct Read {
  std::function<Result<std::string>(NetconfManager&)> one_pass, from_text;
};
// Both halves send the same filter, so the switch's answer is the same and only the way it is read
// differs. The second half gets the content as text from the raw call and decodes it afterwards.
const Read kRateLimits{[](NetconfManager& m) { return Shown(m.GetInterfacesQosLr()); },
                       [](NetconfManager& m) {
                         return Shown(GetInterfacesQosLrResult(m.GetConfig(QosIfLrFilter())));
                       }};
const Read kArp{
    [](NetconfManager& m) { return Shown(m.GetArpTable("")); },
    [](NetconfManager& m) { return Shown(GetArpTableResult(m.Get(ArpTableFilter("")))); }};
// Unlike the rate limits, an undecodable MAC content is quoted in its error: for a data holding
// one space the message ends in two, the separator and the content.
const Read kMac{
    [](NetconfManager& m) { return Shown(m.GetMacAddress("")); },
    [](NetconfManager& m) { return Shown(GetMacAddressResult(m.Get(MacTableFilter("")))); }};
const Read kAcl4{
    [](NetconfManager& m) { return Shown(m.GetIpv4AclGroup()); },
    [](NetconfManager& m) { return Shown(GetIpv4AclGroupResult(m.GetConfig(Ipv4AclFilter()))); }};

std::string RateLimits(const std::string& entries) {
  return "<qos xmlns=\"urn:huawei:yang:huawei-qos\"><qosIfQoss><qosIfLrs>" + entries +
         "</qosIfLrs></qosIfQoss></qos>";
}
// The arguments go in unescaped, so a case can put an entity, a word or whole elements where a
// field's text belongs.
std::string Lr(const std::string& if_name, const std::string& cir) {
  return "<qosIfLr><ifName>" + if_name + "</ifName><cir>" + cir + "</cir></qosIfLr>";
}
// Each start tag has its end tag, so the result is well-formed and depth is the only thing a
// scanner can object to: Nest(300) exceeds the 256 levels by itself.
std::string Nest(size_t depth) {
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += "<n>";
  for (size_t i = 0; i < depth; ++i) out += "</n>";
  return out;
}

constexpr const char* kBoom =
    "<rpc-error><error-type>application</error-type><error-tag>operation-failed</error-tag>"
    "<error-severity>error</error-severity><error-message>boom</error-message></rpc-error>";
constexpr const char* kMalformed = "malformed netconf message from the switch: ";

TEST(OnePassRead, GivesWhatTheContentsTextGives) {
  static testing::MainLogTail log;  // the reads' error lines
  // The first entry is good and the second is not, so a reader already holds a record when it
  // meets the error. The cases built on this check which error wins: a later broken tag or
  // rpc-error takes precedence over the bad number.
  const std::string cir_abc = RateLimits(Lr("GE1/0/1", "10") + Lr("GE1/0/2", "abc"));
  struct Case {
    const char* name;
    const Read& read;
    std::string body;
    std::string want;  // the records as %+v, or the error
    // Set where the message itself is malformed. A field that cannot be decoded, or an rpc-error,
    // fails the read but leaves the session open.
    bool breaks = false;
    Form form = Form::kWhole;
  };
  const Case cases[] = {
      {"a table among text, comments and a sibling", kRateLimits,
       "<data>\n  <!-- top -->\n  " + RateLimits(Lr("GE1/0/1", " 1000 ") + "<qosIfLr/>") +
           "\n  <other><qosIfLr/></other></data>",
       "[{IfName:GE1/0/1 Cir:1000} {IfName: Cir:0}]"},
      {"after a warning, in a prefixed data", kRateLimits,
       "<rpc-error><error-severity>warning</error-severity></rpc-error>"
       "<nc:data xmlns:nc=\"urn:ietf:params:xml:ns:netconf:base:1.0\">" +
           RateLimits(Lr("a&amp;b", "1")) + "</nc:data>",
       "[{IfName:a&b Cir:1}]"},
      {"without a message-id", kRateLimits, "<data>" + RateLimits(Lr("x", "2")) + "</data>",
       "[{IfName:x Cir:2}]", false, Form::kNoMessageId},
      {"an empty data", kRateLimits, "<data/>", "[]"},
      {"a data without an element", kRateLimits, "<data><!-- none --> text </data>", "EOF"},
      {"a data without an element, MAC", kMac, "<data> </data>", "xml decode: EOF, raw:  "},
      {"a self-closing top element", kRateLimits, "<data><qos/></data>", "[]"},
      {"a field that is no number", kRateLimits, "<data>" + cir_abc + "</data>",
       "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"a field that is no number, then a broken tag", kRateLimits,
       "<data>" + cir_abc + "<x></y></data>",
       std::string(kMalformed) + "XML syntax error at byte 290: end tag </y> closes <x>", true},
      {"a field that is no number, then an rpc-error", kRateLimits,
       "<data>" + cir_abc + "</data>" + kBoom, "netconf error: application operation-failed: boom"},
      {"a bad entity, its line counted from the content's start", kRateLimits,
       "\n\n<data>\n" + RateLimits("\n" + Lr("a&bogus;", "1")) + "</data>",
       "XML syntax error on line 3: invalid character entity &bogus;"},
      {"nested past the bound inside a field", kRateLimits,
       "<data>" + RateLimits(Lr(Nest(300), "1")) + "</data>",
       std::string(kMalformed) + "XML nested deeper than 256 levels", true},
      {"a markup declaration in the data", kRateLimits, "<data><qos><!x></qos></data>",
       std::string(kMalformed) + "XML syntax error at byte 85: unexpected markup declaration",
       true},
      {"the message ending inside the table", kRateLimits,
       "<data>" + RateLimits(Lr("a", "1")).substr(0, RateLimits(Lr("a", "1")).find("</ifName>")),
       std::string(kMalformed) + "XML syntax error at byte 158: element <ifName> is not closed",
       true, Form::kCutShort},
      {"ok where data was expected", kRateLimits,
       "<ok/><data>" + RateLimits(Lr("a", "1")) + "</data>",
       "rpc-reply holds <ok> where data was expected"},
      {"an ARP table", kArp,
       "<data><arp><arpTables><arpTable><ipAddr>10.0.0.1</ipAddr><macAddr>00e0-fc12-3456</macAddr>"
       "<ifName>GE1/0/1</ifName><work-if-name>Vlanif10</work-if-name></arpTable><arpTable>"
       "<ipAddr>10.0.0.2</ipAddr><styleType>dynamic</styleType></arpTable></arpTables></arp></data>",
       "[{IpAddr:10.0.0.1 MacAddr:00e0-fc12-3456 StyleType: IfName:GE1/0/1 SlotId: "
       "WorkIfName:Vlanif10} {IpAddr:10.0.0.2 MacAddr: StyleType:dynamic IfName: SlotId: "
       "WorkIfName:}]"},
      {"ACL groups with their rules", kAcl4,
       "<data><acl><aclGroups><aclGroup><aclNumOrName>3000</aclNumOrName><aclRuleAdv4s>"
       "<aclRuleAdv4><aclRuleName>r1</aclRuleName><aclRuleID>5</aclRuleID></aclRuleAdv4>"
       "</aclRuleAdv4s></aclGroup><aclGroup><aclRuleAdv4s><aclRuleAdv4><aclRuleID>x</aclRuleID>"
       "</aclRuleAdv4></aclRuleAdv4s></aclGroup></aclGroups></acl></data>",
       "failed to decode ACL config: strconv.ParseInt: parsing \"x\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got[2];
    bool open[2];
    // Each pass gets its own peer and session, because a malformed reply closes the session and
    // would spoil the second pass.
    for (int pass = 0; pass < 2; ++pass) {
      FakePeer peer(Answering(c.body, c.form));
      NetconfManager m(OpenTo(peer));
      got[pass] = pass == 0 ? c.read.one_pass(m) : c.read.from_text(m);
      open[pass] = m.IsOpen();
    }
    // Success and failure are flattened into one string, so a case needs a single expected text
    // for either outcome.
    const std::string shown[2] = {got[0] ? *got[0] : got[0].error().text(),
                                  got[1] ? *got[1] : got[1].error().text()};
    // Each way is held to the expected text rather than to the other, so a failure tells which one
    // strayed and a mistake common to both still shows.
    EXPECT_EQ(shown[0], c.want) << "in one pass";
    EXPECT_EQ(shown[1], c.want) << "from the text";
    EXPECT_EQ(open[0], !c.breaks) << "in one pass";
    EXPECT_EQ(open[1], !c.breaks) << "from the text";
  }
  (void)log.Take();
}

// What the session hands a call's reader: the content's first element, once.
class Recording : public DataReader {
 public:
  // Copies the name and the text up to the first '>', so an element with attributes gives "a <a
  // x="1">". The scanner is not advanced: the call must still succeed when a reader consumes
  // nothing.
  void ReadTop(XmlScanner& s, std::string_view rest) override {
    seen.push_back(std::string(s.name()) + " " + std::string(rest.substr(0, rest.find('>') + 1)));
  }
  // One entry per hand-over, so a second one shows up as an extra element.
  std::vector<std::string> seen;
};

TEST(OnePassRead, TheReaderGetsTheContentsFirstElementOnce) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> seen;
    bool notification_first = false;
  };
  const Case cases[] = {
      {"after text and a comment",
       "<data> t <!-- c --><a x=\"1\"><b/></a><c/></data>",
       {"a <a x=\"1\">"}},
      {"self-closing, after a warning",
       "<rpc-error><error-severity>warning</error-severity></rpc-error><data><a/></data>",
       {"a <a/>"}},
      {"of the first of two data", "<data><a/></data><data><b/></data>", {"a <a/>"}},
      {"none in an empty data", "<data/>", {}},
      {"none in a data of text", "<data>just text<![CDATA[<x/>]]></data>", {}},
      {"none when ok comes first", "<ok/><data><a/></data>", {}},
      {"none for the notification before the reply", "<data><a/></data>", {"a <a/>"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer::Options o = Answering(c.body);
    // The answer has to send through the peer, which is built from the options that hold the
    // answer. The lambda therefore captures this pointer by reference, and it must be set before
    // the first call.
    FakePeer* self = nullptr;
    if (c.notification_first) {
      o.answer = [&, body = c.body](const std::string& req) -> std::optional<std::string> {
        // The notification carries a data element of its own; a reader attached to whichever
        // message comes next would record z instead of a.
        self->SendMessage(
            "<notification xmlns=\"urn:ietf:params:xml:ns:netconf:notification:1.0\">"
            "<eventTime>2024-01-01T00:00:00Z</eventTime><data><z/></data></notification>");
        return Reply(req, body);
      };
    }
    FakePeer peer(o);
    self = &peer;
    auto s = OpenTo(peer);
    ASSERT_TRUE(s);
    // Shared, so the test can still look at the records after passing the reader to the call.
    auto reader = std::make_shared<Recording>();
    auto r = s->Call("<get/>", reader);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(reader->seen, c.seen);
    // A later call without a reader leaves this one's alone.
    ASSERT_TRUE(s->Call("<get/>"));
    // The peer sends the same body again, so a reader still attached would have gained another
    // entry in the cases that hand one over.
    EXPECT_EQ(reader->seen, c.seen);
  }
}

}  // namespace
}  // namespace qos
