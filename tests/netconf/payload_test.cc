/*
 * Runs the XML builders for switch queries and edits on fixed inputs and compares what they return
 * with golden documents. The table tests put name, payload and golden in a row and pass each pair
 * to SameTree, which parses both texts and lets TreeDiff look for the first difference. Comparing
 * trees lets the goldens be wrapped over several lines, while names, child order, attributes and
 * text must still match. The namespace and rule macros supply the parts the goldens share. Two
 * further tests cover escaping, one by parsing payloads built from a hostile value, the other by
 * comparing the escaped bytes directly.
 */
#include "netconf/payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <pugixml.hpp>
#include <string>
#include <utility>
#include <vector>

namespace qos {
namespace {

// Compares two XML texts as trees: element names, child order, attributes
// (as a set) and text. Layout between elements does not count. Returns "" when
// equal, else where they first differ.
std::string TreeDiff(const pugi::xml_node& a, const pugi::xml_node& b, const std::string& path) {
  // The path grows by one name per level. The document node has no name, so the top element shows
  // as "//qos" and a leaf as "//qos/qosIfQoss/qosIfLrs". Text nodes are nameless too, so a text
  // difference is reported with a path that ends in a slash.
  const std::string here = path + "/" + a.name();
  if (std::string(a.name()) != b.name()) return here + ": name " + a.name() + " vs " + b.name();
  // Plain text and CDATA nodes both have an empty name, so the name check above cannot tell them
  // apart; the type can.
  if (a.type() != b.type()) return here + ": node type differs";
  // In pugixml an element's own value is empty and its text sits in a child node, so this
  // comparison takes effect once the recursion reaches the text nodes.
  if (std::string(a.value()) != b.value())
    return here + ": text \"" + a.value() + "\" vs \"" + b.value() + "\"";
  // Collects name and value pairs and sorts them, so the order in which a builder writes
  // attributes does not matter. Namespace declarations are ordinary attributes to pugixml and
  // prefixes are part of the name, so xmlns and nc:operation must match literally.
  auto attrs = [](const pugi::xml_node& n) {
    std::vector<std::pair<std::string, std::string>> v;
    for (auto at : n.attributes()) v.emplace_back(at.name(), at.value());
    std::sort(v.begin(), v.end());
    return v;
  };
  if (attrs(a) != attrs(b)) return here + ": attributes differ";
  // Walks both child lists in step, which is what makes sibling order count. The loop ends as soon
  // as either list runs out, and whichever pointer is still set afterwards tells which side has
  // more children.
  pugi::xml_node ca = a.first_child(), cb = b.first_child();
  for (; ca && cb; ca = ca.next_sibling(), cb = cb.next_sibling()) {
    // The first difference found in document order is passed up unchanged, so the caller sees the
    // deepest path and not a chain of enclosing elements.
    std::string d = TreeDiff(ca, cb, here);
    if (!d.empty()) return d;
  }
  // The wording relies on the argument order: the first tree is the payload and the second the
  // golden. Swapping them in SameTree would turn "extra" into "missing".
  if (ca) return here + ": extra child " + ca.name() + " in the payload";
  if (cb) return here + ": missing child " + cb.name() + " in the payload";
  return "";
}

::testing::AssertionResult SameTree(const std::string& got, const std::string& want) {
  // The second flag keeps blank text when it is the sole child of an element. Line breaks between
  // elements in a golden therefore vanish, but a leaf holding just blanks stays different from an
  // empty leaf. Text that has other characters is not trimmed, so a golden must not wrap lines
  // inside a filled leaf.
  constexpr unsigned kFlags = pugi::parse_default | pugi::parse_ws_pcdata_single;
  pugi::xml_document dg, dw;
  if (!dg.load_string(got.c_str(), kFlags))
    return ::testing::AssertionFailure() << "payload is not XML: " << got;
  // The golden gets its own parse check, so a typing error in a table row is not mistaken for a
  // fault in the builder.
  if (!dw.load_string(want.c_str(), kFlags))
    return ::testing::AssertionFailure() << "golden is not XML";
  std::string d = TreeDiff(dg, dw, "");
  if (d.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << d << "\npayload: " << got;
}

// These are macros and not constants because the goldens join them with neighbouring string
// literals at compile time. Each golden closes its raw string, names the macro and opens the next
// raw string.
#define QOS_NS "http://www.huawei.com/netconf/vrp/huawei-qos"
#define ACL_NS "http://www.huawei.com/netconf/vrp/huawei-acl"
// Starts with a space because it is placed directly after an element name, as in "<aclRuleAdv4"
// followed by this text and then ">". The prefix is declared on the same element that uses it.
#define NC_REMOVE R"( xmlns:nc="urn:ietf:params:xml:ns:netconf:base:1.0" nc:operation="remove")"

TEST(Payload, Filters) {
  struct Case {
    std::string name, got, want;
  };
  const Case cases[] = {
      {"ds trust", QosIfTrustUpFilter(),
       R"(<qos xmlns=")" QOS_NS
       R"("><qosIfQoss><qosIfTrustUps><qosIfTrustUp/></qosIfTrustUps></qosIfQoss></qos>)"},
      {"rate limits", QosIfLrFilter(),
       R"(<qos xmlns=")" QOS_NS
       R"("><qosIfQoss><qosIfLrs><qosIfLr/></qosIfLrs></qosIfQoss></qos>)"},
      {"global policies", QosGlobalPolicyFilter(),
       R"(<qos xmlns=")" QOS_NS R"("><qosGlobalCfgs><qosGlobalPolicyApplys><qosGlobalPolicyApply/>
          </qosGlobalPolicyApplys></qosGlobalCfgs></qos>)"},
      {"arp, whole table", ArpTableFilter(""),
       R"(<arp xmlns="http://www.huawei.com/netconf/vrp/huawei-arp"><arpTables><arpTable>
          <ipAddr/><macAddr/><styleType/><ifName/><work-if-name/><slotId/></arpTable></arpTables></arp>)"},
      {"arp, one address", ArpTableFilter("10.1.1.1"),
       R"(<arp xmlns="http://www.huawei.com/netconf/vrp/huawei-arp"><arpTables><arpTable>
          <ipAddr>10.1.1.1</ipAddr><macAddr/><styleType/><ifName/><work-if-name/><slotId/></arpTable></arpTables></arp>)"},
      {"arp 6850", ArpTable6850Filter("10.1.1.1"),
       R"(<arp xmlns="http://www.huawei.com/netconf/vrp/huawei-arp"><arpTables><arpTable>
          <ipAddr>10.1.1.1</ipAddr><vrfName/><macAddr/><styleType/><ifName/></arpTable></arpTables></arp>)"},
      {"mac", MacTableFilter(""),
       R"(<mac xmlns="http://www.huawei.com/netconf/vrp/huawei-mac"><vlanFdbDynamics><vlanFdbDynamic>
          <slotId/><vlanId/><macAddress/><macType/><outIfName/><learnedPeriod/></vlanFdbDynamic></vlanFdbDynamics></mac>)"},
      {"mac, one address", MacTableFilter("00e0-fc12-3456"),
       R"(<mac xmlns="http://www.huawei.com/netconf/vrp/huawei-mac"><vlanFdbDynamics><vlanFdbDynamic>
          <slotId/><vlanId/><macAddress>00e0-fc12-3456</macAddress><macType/><outIfName/><learnedPeriod/>
          </vlanFdbDynamic></vlanFdbDynamics></mac>)"},
      {"acl ipv4", Ipv4AclFilter(),
       R"(<acl xmlns=")" ACL_NS R"("><aclGroups><aclGroup><aclNumOrName>3000</aclNumOrName>
          <aclRuleAdv4s><aclRuleAdv4><aclRuleName/><aclRuleID/><aclAction/><aclLogFlag/><aclProtocol/>
          <aclSourceIp/><aclSrcWild/><aclDestIp/><aclDestWild/><vrfName/><aclTtlExpired/><aclProtocolZero/>
          </aclRuleAdv4></aclRuleAdv4s></aclGroup></aclGroups></acl>)"},
      {"acl ipv6", Ipv6AclFilter(),
       R"(<acl xmlns=")" ACL_NS R"("><aclGroup6s><aclGroup6><aclNumOrName>3000</aclNumOrName>
          <aclRuleAdv6s><aclRuleAdv6><aclRuleName/><aclRuleID/><aclAction/><aclLogFlag/><aclProtocol/>
          <aclSourceIp/><aclSrcWild/><vrfName/><aclSrcMaskMode/><aclDestMaskMode/><aclHoPort/>
          </aclRuleAdv6></aclRuleAdv6s></aclGroup6></aclGroup6s></acl>)"},
  };
  // EXPECT and not ASSERT, so one failing row does not hide the rows after it; the row's name is
  // added to the message.
  for (const Case& c : cases) EXPECT_TRUE(SameTree(c.got, c.want)) << c.name;
}

TEST(Payload, QosEdits) {
  struct Case {
    std::string name, got, want;
  };
  // One list feeds both the apply and the remove row, so the two goldens differ just in the
  // operation attribute on the items.
  const std::vector<QosGlobalPolicyApply> policies = {{"PBR_100GE1/0/1", "inbound"},
                                                      {"PBR_100GE1/0/2", "inbound"}};
  // Items keep the caller's order: 100GE1/0/2 is given first and must come out first, which
  // sorting would break. A rate of 0 is written as a cir leaf and not left out. An empty list
  // still yields the empty container, and for removal that container carries no operation
  // attribute, because the attribute belongs to each item.
  const Case cases[] = {
      {"rate limits, two items in order", QosIfLrEdit({{"100GE1/0/2", 5000000}, {"100GE1/0/1", 0}}),
       R"(<qos xmlns=")" QOS_NS R"("><qosIfQoss><qosIfLrs>
          <qosIfLr><ifName>100GE1/0/2</ifName><cir>5000000</cir></qosIfLr>
          <qosIfLr><ifName>100GE1/0/1</ifName><cir>0</cir></qosIfLr>
          </qosIfLrs></qosIfQoss></qos>)"},
      {"rate limits, none", QosIfLrEdit({}),
       R"(<qos xmlns=")" QOS_NS R"("><qosIfQoss><qosIfLrs/></qosIfQoss></qos>)"},
      {"ds trust", QosIfTrustUpEdit({{"10GE1/0/1", "default"}}),
       R"(<qos xmlns=")" QOS_NS R"("><qosIfQoss><qosIfTrustUps>
          <qosIfTrustUp><ifName>10GE1/0/1</ifName><dsName>default</dsName></qosIfTrustUp>
          </qosIfTrustUps></qosIfQoss></qos>)"},
      {"ds trust, none", QosIfTrustUpEdit({}),
       R"(<qos xmlns=")" QOS_NS R"("><qosIfQoss><qosIfTrustUps/></qosIfQoss></qos>)"},
      {"apply policies", QosGlobalPolicyEdit(policies, false),
       R"(<qos xmlns=")" QOS_NS R"("><qosGlobalCfgs><qosGlobalPolicyApplys>
          <qosGlobalPolicyApply><policyName>PBR_100GE1/0/1</policyName><direction>inbound</direction></qosGlobalPolicyApply>
          <qosGlobalPolicyApply><policyName>PBR_100GE1/0/2</policyName><direction>inbound</direction></qosGlobalPolicyApply>
          </qosGlobalPolicyApplys></qosGlobalCfgs></qos>)"},
      {"remove policies", QosGlobalPolicyEdit(policies, true),
       R"(<qos xmlns=")" QOS_NS R"("><qosGlobalCfgs><qosGlobalPolicyApplys>
          <qosGlobalPolicyApply)" NC_REMOVE
       R"(><policyName>PBR_100GE1/0/1</policyName><direction>inbound</direction></qosGlobalPolicyApply>
          <qosGlobalPolicyApply)" NC_REMOVE
       R"(><policyName>PBR_100GE1/0/2</policyName><direction>inbound</direction></qosGlobalPolicyApply>
          </qosGlobalPolicyApplys></qosGlobalCfgs></qos>)"},
      {"remove policies, none", QosGlobalPolicyEdit({}, true),
       R"(<qos xmlns=")" QOS_NS
       R"("><qosGlobalCfgs><qosGlobalPolicyApplys/></qosGlobalCfgs></qos>)"},
  };
  for (const Case& c : cases) EXPECT_TRUE(SameTree(c.got, c.want)) << c.name;
}

// The leaves between a rule's ID and its source address. The IPv6 goldens use this text as well;
// the two families differ in what follows the address.
#define V4_FIXED_HEAD \
  "<aclAction>permit</aclAction><aclLogFlag>false</aclLogFlag><aclProtocol>0</aclProtocol>"
#define V4_FIXED_TAIL                                                                            \
  "<aclSrcWild>0.0.0.0</aclSrcWild><aclDestIp>0.0.0.0</aclDestIp><aclDestWild>255.255.255.255</" \
  "aclDestWild>"                                                                                 \
  "<vrfName>_public_</vrfName><aclTtlExpired>false</aclTtlExpired><aclProtocolZero>false</"      \
  "aclProtocolZero>"
// The IPv6 counterpart has no destination address leaves and adds the two mask modes and
// aclHoPort.
#define V6_FIXED_TAIL                                                                       \
  "<aclSrcWild>128</aclSrcWild><vrfName>_public_</vrfName><aclSrcMaskMode>PositiveLength</" \
  "aclSrcMaskMode>"                                                                         \
  "<aclDestMaskMode>PositiveLength</aclDestMaskMode><aclHoPort>false</aclHoPort>"

TEST(Payload, AclEdits) {
  struct Case {
    std::string name, got, want;
  };
  // Rules read from a switch: whatever their other leaves hold, a removal
  // sends the fixed ones.
  AclRuleAdv4 v4;
  // Name, ID and source address are the three values that must reach the removal payload: rule_3,
  // 3 and 10.0.0.9.
  v4.acl_rule_name = "rule_3", v4.acl_rule_id = 3, v4.acl_source_ip = "10.0.0.9";
  // Each value set here differs from the fixed text, for example deny against permit and protocol
  // 6 against 0. A builder that copied them from the rule would fail the tree comparison.
  v4.acl_action = "deny", v4.acl_log_flag = true, v4.acl_protocol = 6,
  v4.acl_src_wild = "0.0.0.255";
  v4.acl_dest_ip = "1.2.3.4", v4.vrf_name = "vpn1", v4.acl_ttl_expired = true;
  AclRuleAdv6 v6;
  v6.acl_rule_name = "rule_7", v6.acl_rule_id = 7, v6.acl_source_ip = "2001:db8::5";
  v6.acl_action = "deny", v6.acl_src_wild = "64", v6.vrf_name = "vpn1", v6.acl_protocol = 17;
  // Added rules are numbered from 1 by their position in the address list, so the second address
  // becomes rule_2 with ID 2, even when it repeats the first. Removal keeps the identity of the
  // rule passed in: a list with one rule still yields rule_3 and ID 3, not 1.
  const Case cases[] = {
      {"add ipv4", Ipv4AclAddEdit("3000", {"10.0.0.1", "10.0.0.2"}),
       R"(<acl xmlns=")" ACL_NS
       R"("><aclGroups><aclGroup><aclNumOrName>3000</aclNumOrName><aclRuleAdv4s>
          <aclRuleAdv4><aclRuleName>rule_1</aclRuleName><aclRuleID>1</aclRuleID>)" V4_FIXED_HEAD
       "<aclSourceIp>10.0.0.1</aclSourceIp>" V4_FIXED_TAIL R"(</aclRuleAdv4>
          <aclRuleAdv4><aclRuleName>rule_2</aclRuleName><aclRuleID>2</aclRuleID>)" V4_FIXED_HEAD
       "<aclSourceIp>10.0.0.2</aclSourceIp>" V4_FIXED_TAIL R"(</aclRuleAdv4>
          </aclRuleAdv4s></aclGroup></aclGroups></acl>)"},
      {"add ipv4, none", Ipv4AclAddEdit("3000", {}),
       R"(<acl xmlns=")" ACL_NS
       R"("><aclGroups><aclGroup><aclNumOrName>3000</aclNumOrName><aclRuleAdv4s/>
          </aclGroup></aclGroups></acl>)"},
      {"remove ipv4", Ipv4AclRemoveEdit("3000", {v4}),
       R"(<acl xmlns=")" ACL_NS
       R"("><aclGroups><aclGroup><aclNumOrName>3000</aclNumOrName><aclRuleAdv4s>
          <aclRuleAdv4)" NC_REMOVE
       R"(><aclRuleName>rule_3</aclRuleName><aclRuleID>3</aclRuleID>)" V4_FIXED_HEAD
       "<aclSourceIp>10.0.0.9</aclSourceIp>" V4_FIXED_TAIL R"(</aclRuleAdv4>
          </aclRuleAdv4s></aclGroup></aclGroups></acl>)"},
      {"add ipv6, a repeated address gives two rules",
       Ipv6AclAddEdit("3000", {"2001:db8::1", "2001:db8::1"}),
       R"(<acl xmlns=")" ACL_NS
       R"("><aclGroup6s><aclGroup6><aclNumOrName>3000</aclNumOrName><aclRuleAdv6s>
          <aclRuleAdv6><aclRuleName>rule_1</aclRuleName><aclRuleID>1</aclRuleID>)" V4_FIXED_HEAD
       "<aclSourceIp>2001:db8::1</aclSourceIp>" V6_FIXED_TAIL R"(</aclRuleAdv6>
          <aclRuleAdv6><aclRuleName>rule_2</aclRuleName><aclRuleID>2</aclRuleID>)" V4_FIXED_HEAD
       "<aclSourceIp>2001:db8::1</aclSourceIp>" V6_FIXED_TAIL R"(</aclRuleAdv6>
          </aclRuleAdv6s></aclGroup6></aclGroup6s></acl>)"},
      {"remove ipv6", Ipv6AclRemoveEdit("3000", {v6}),
       R"(<acl xmlns=")" ACL_NS
       R"("><aclGroup6s><aclGroup6><aclNumOrName>3000</aclNumOrName><aclRuleAdv6s>
          <aclRuleAdv6)" NC_REMOVE
       R"(><aclRuleName>rule_7</aclRuleName><aclRuleID>7</aclRuleID>)" V4_FIXED_HEAD
       "<aclSourceIp>2001:db8::5</aclSourceIp>" V6_FIXED_TAIL R"(</aclRuleAdv6>
          </aclRuleAdv6s></aclGroup6></aclGroup6s></acl>)"},
      {"remove ipv6, none", Ipv6AclRemoveEdit("3000", {}),
       R"(<acl xmlns=")" ACL_NS
       R"("><aclGroup6s><aclGroup6><aclNumOrName>3000</aclNumOrName><aclRuleAdv6s/>
          </aclGroup6></aclGroup6s></acl>)"},
  };
  for (const Case& c : cases) EXPECT_TRUE(SameTree(c.got, c.want)) << c.name;
}

TEST(Payload, ValuesAreEscapedAsCharacterData) {
  // Every value is escaped wherever it lands: names, DS domains, policies,
  // directions, addresses and ACL numbers, and the reader gets it back intact.
  const std::string nasty = R"(GE1/0/1&<x>"y'</qos>)";
  // The value holds all five characters that XML escapes, plus a closing tag that would end the
  // top element early if it were written raw.
  const std::string payloads[] = {
      QosIfLrEdit({{nasty, 1}}),
      QosIfTrustUpEdit({{nasty, nasty}}),
      QosGlobalPolicyEdit({{nasty, nasty}}, true),
      ArpTableFilter(nasty),
      ArpTable6850Filter(nasty),
      MacTableFilter(nasty),
      Ipv4AclAddEdit(nasty, {nasty}),
      Ipv6AclRemoveEdit(nasty, {AclRuleAdv6{.acl_rule_name = nasty, .acl_source_ip = nasty}}),
  };
  for (const std::string& p : payloads) {
    SCOPED_TRACE(p);
    // Looks for the raw value first; the parse below then shows that the escaped form is well
    // formed.
    EXPECT_EQ(p.find(nasty), std::string::npos);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(p.c_str()));
    int seen = 0;
    // The XPath picks elements without child elements, the leaves. Their text comes back with
    // entities resolved, so it can be compared with the unescaped value.
    for (const pugi::xpath_node& n : doc.select_nodes("//*[not(*)]")) {
      if (nasty == n.node().text().get()) ++seen;
    }
    // The number of leaves carrying the value depends on the builder, one for the rate limit edit
    // and two for the trust edit, so the shared check asks for at least one.
    EXPECT_GE(seen, 1);
  }
  // Here the golden itself contains entities. Both sides are decoded by the parser before they are
  // compared, so this checks the value and its place, not the spelling of the escape.
  EXPECT_TRUE(
      SameTree(QosIfLrEdit({{"A&B<C", 7}}), R"(<qos xmlns=")" QOS_NS R"("><qosIfQoss><qosIfLrs>
                          <qosIfLr><ifName>A&amp;B&lt;C</ifName><cir>7</cir></qosIfLr></qosIfLrs></qosIfQoss></qos>)"));
}

// Compares bytes and not trees, because parsing would hide which escape was chosen and would turn
// a raw carriage return into a newline.
TEST(Payload, XmlEscape) {
  struct Case {
    std::string in, want;
  };
  // An ampersand is escaped even when it already begins an entity. A carriage return becomes a
  // reference, since a parser would normalise a raw one. Characters XML forbids and bytes that are
  // not valid UTF-8 become U+FFFD, one per byte: the overlong pair gives two and the encoded
  // surrogate three. The NUL row passes length 9, as a plain literal would stop at the NUL. Its
  // expected text is split before "bell" because "be" would be read as more hex digits.
  const Case cases[] = {
      {"", ""},
      {"100GE1/0/1", "100GE1/0/1"},
      {R"(a&b<c>d"e'f)", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
      {"&amp;", "&amp;amp;"},
      {"tab\tnl\ncr\r", "tab\tnl\ncr&#xD;"},
      {std::string("nul\0bell\a", 9),
       "nul\xEF\xBF\xBD"
       "bell\xEF\xBF\xBD"},
      {"上行端口 ✓ 𝄞", "上行端口 ✓ 𝄞"},
      {"bad\xff\xfe utf8 \xc3", "bad\xEF\xBF\xBD\xEF\xBF\xBD utf8 \xEF\xBF\xBD"},
      {"overlong \xc0\xaf surrogate \xed\xa0\x80",
       "overlong \xEF\xBF\xBD\xEF\xBF\xBD surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(XmlEscape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qos
