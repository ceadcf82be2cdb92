/*
 * Feeds reply texts to ReadEntries and checks the records it returns or the exact text of its
 * error. The caller gives the element path below the top element, and the record type's field keys
 * decide which leaves are read. There are three outcomes to keep apart: a list, which may be
 * empty, a "no element" error for content without any element, and an error for bad markup or a
 * bad value. Most tests go through ReadLrs with one flat record; others use ACL and ARP records,
 * and a local type covers lists inside records.
 */
#include "netconf/reply_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "netconf/records.h"

namespace qos {
namespace {

// The path starts below the top element, so "qos" is not part of it and the top element's own name
// is not given. Errors are handed back unchanged for the tests to inspect.
Result<std::vector<QosIfLr>> ReadLrs(std::string_view data) {
  return ReadEntries<QosIfLr>(data, {"qosIfQoss", "qosIfLrs", "qosIfLr"});
}

TEST(ReplyReader, ReadsEntriesByLocalNameInDocumentOrder) {
  // Prefixes and namespaces differ, an unknown sibling, attributes and
  // unnamed children are skipped, and a second container is walked too.
  const std::string data = R"(<q:qos xmlns:q="urn:x" xmlns:o="urn:other">
  <q:qosIfQoss>
    <q:qosIfLrs>
      <q:qosIfLr a="1"><q:ifName>100GE1/0/1</q:ifName><q:cir> 3333333
      </q:cir><q:extra>x</q:extra></q:qosIfLr>
      <q:other><ifName>not me</ifName></q:other>
      <o:qosIfLr><ifName>A&amp;B&lt;C</ifName></o:qosIfLr>
    </q:qosIfLrs>
    <qosIfLrs><qosIfLr><ifName><![CDATA[x<y]]></ifName><cir>+7</cir></qosIfLr></qosIfLrs>
  </q:qosIfQoss>
  <qosIfQoss><qosIfLrs><qosIfLr><ifName>second container</ifName><cir>-1</cir></qosIfLr></qosIfLrs></qosIfQoss>
</q:qos>
<qos><qosIfQoss><qosIfLrs><qosIfLr><ifName>after the top element</ifName></qosIfLr></qosIfLrs></qosIfQoss></qos>)";
  auto got = ReadLrs(data);
  // Checked with ASSERT because the lines below dereference the result, which holds no list when
  // the read failed.
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // Two entries come from the first qosIfLrs, one from its sibling and one from the second
  // qosIfQoss. The ifName inside "other" does not count, nor does the tree after the top element
  // has closed.
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].if_name, "100GE1/0/1");
  // The number is followed by a line break in the reply; blanks around a number are dropped before
  // it is parsed.
  EXPECT_EQ((*got)[0].cir, 3333333);
  EXPECT_EQ((*got)[1].if_name, "A&B<C");
  EXPECT_EQ((*got)[1].cir, 0);  // missing cir
  // Inside CDATA the "<" is plain text, so it needs no entity.
  EXPECT_EQ((*got)[2].if_name, "x<y");
  // An explicit plus sign is accepted, as in "+7".
  EXPECT_EQ((*got)[2].cir, 7);
  EXPECT_EQ((*got)[3].if_name, "second container");
  EXPECT_EQ((*got)[3].cir, -1);
}

TEST(ReplyReader, TextIsTakenUnchanged) {
  // Blanks inside a leaf survive, line ends are normalised as XML requires,
  // and only the element's own text counts (not that of a nested element).
  const std::string data =
      "<arp><arpTables><arpTable><ipAddr>  </ipAddr><macAddr> a b </macAddr>"
      "<ifName>x<sub>hidden</sub>y</ifName><work-if-name>l1\r\nl2</work-if-name><slotId/>"
      "</arpTable></arpTables></arp>";
  auto got = ReadEntries<ArpTable>(data, {"arpTables", "arpTable"});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  // String fields keep blanks, even when there is nothing else in the leaf. This differs from
  // numbers and flags, which are trimmed.
  EXPECT_EQ((*got)[0].ip_addr, "  ");
  EXPECT_EQ((*got)[0].mac_addr, " a b ");
  // The pieces on both sides of the nested element are joined, "x" and "y" to "xy", and "hidden"
  // is left out.
  EXPECT_EQ((*got)[0].if_name, "xy");
  EXPECT_EQ((*got)[0].work_if_name, "l1\nl2");
  // An empty element and a missing one read the same: slotId is present but empty, styleType is
  // absent, and both give an empty string.
  EXPECT_EQ((*got)[0].slot_id, "");
  EXPECT_EQ((*got)[0].style_type, "");
}

TEST(ReplyReader, ValuesParseOrFail) {
  struct Case {
    const char* leaf;  // an aclRuleAdv4 leaf and its text
    const char* text;
    const char* want_error;  // nullptr: reads fine
    int64_t want_id;
    bool want_flag;
  };
  // Blanks around a value are dropped, and a leaf with nothing left reads as 0 or false instead of
  // failing. A blank or second sign inside the number is a syntax error, and hex is not accepted.
  // Twenty nines exceed the 64-bit maximum of 9223372036854775807 and get the separate "out of
  // range" text. The message quotes the trimmed-down input, and a quote inside it is escaped with
  // a backslash.
  const Case cases[] = {
      {"aclRuleID", "5", nullptr, 5, false},
      {"aclRuleID", " \n 12 \t", nullptr, 12, false},
      {"aclRuleID", "   ", nullptr, 0, false},
      {"aclRuleID", "", nullptr, 0, false},
      {"aclRuleID", "abc", R"(strconv.ParseInt: parsing "abc": invalid syntax)", 0, false},
      {"aclRuleID", "1 2", R"(strconv.ParseInt: parsing "1 2": invalid syntax)", 0, false},
      {"aclRuleID", "+-1", R"(strconv.ParseInt: parsing "+-1": invalid syntax)", 0, false},
      {"aclRuleID", "0x10", R"(strconv.ParseInt: parsing "0x10": invalid syntax)", 0, false},
      {"aclRuleID", "99999999999999999999",
       R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)", 0, false},
      {"aclLogFlag", "true", nullptr, 0, true},
      {"aclLogFlag", " 1 ", nullptr, 0, true},
      {"aclLogFlag", "false", nullptr, 0, false},
      {"aclLogFlag", "0", nullptr, 0, false},
      {"aclLogFlag", "", nullptr, 0, false},
      {"aclLogFlag", "yes", R"(strconv.ParseBool: parsing "yes": invalid syntax)", 0, false},
      {"aclLogFlag", "a\"b", R"(strconv.ParseBool: parsing "a\"b": invalid syntax)", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.leaf) + "=" + c.text);
    // Wraps the one leaf in a complete reply with a single rule, so a successful read must give
    // exactly one record.
    std::string data = "<acl><aclGroups><aclGroup><aclRuleAdv4s><aclRuleAdv4><" +
                       std::string(c.leaf) + ">" + c.text + "</" + c.leaf +
                       "></aclRuleAdv4></aclRuleAdv4s></aclGroup></aclGroups></acl>";
    auto got =
        ReadEntries<AclRuleAdv4>(data, {"aclGroups", "aclGroup", "aclRuleAdv4s", "aclRuleAdv4"});
    if (c.want_error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.want_error);
      // A bad value must not look like an empty reply, since callers can tell the two apart with
      // IsNoElement.
      EXPECT_FALSE(IsNoElement(got.error()));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      ASSERT_EQ(got->size(), 1u);
      // Both fields are checked in each successful row, so the leaf that was not sent has to keep
      // its default of 0 or false.
      EXPECT_EQ((*got)[0].acl_rule_id, c.want_id);
      EXPECT_EQ((*got)[0].acl_log_flag, c.want_flag);
    }
  }
}

TEST(ReplyReader, ContentWithoutEntriesOrElements) {
  struct Case {
    const char* data;
    bool no_element;    // fails as "holds no element"
    const char* error;  // other failure, exact text
  };
  const Case cases[] = {
      {"", true, nullptr},
      {" \n\t ", true, nullptr},
      {"just text", true, nullptr},
      {"<!-- a comment --><?pi x?>", true, nullptr},
      {"<qos/>", false, nullptr},                   // top element only: no entries
      {"<qos><qosIfQoss/></qos>", false, nullptr},  // path ends early
      {"<qos>\n<qosIfQoss>\n</qos>", false,
       "XML syntax error on line 3: element <qosIfQoss> closed by </qos>"},
      {"<qos><qosIfQoss></qosIfQoss>", false, "XML syntax error on line 1: unexpected EOF"},
      {"\n</qos>", false, "XML syntax error on line 2: unexpected end element </qos>"},
      {"<?xml version=\"1.0\"?>\n<!DOCTYPE qos [<!ELEMENT qos ANY>]>\n<qos/>", false, nullptr},
      {"<qos/><qosIfQoss><broken", false, nullptr},  // after the top element: ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    auto got = ReadLrs(c.data);
    // A row with neither kind of failure expects success with an empty list. The continue matters,
    // because the checks below read the error, which a successful result does not have.
    if (!c.no_element && !c.error) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_TRUE(got->empty());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // Checked in both directions: a syntax error must not be classed as "no element" either.
    EXPECT_EQ(IsNoElement(got.error()), c.no_element) << got.error().text();
    if (c.error) {
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(ReplyReader, MarkupAndCharacterData) {
  struct Case {
    const char* leaf;  // inside one qosIfLr
    const char* want;  // IfName, or the error text
    bool ok;
  };
  // A ">" inside a quoted attribute value does not end the tag. References are decoded, so &#65;
  // gives "A", but stay literal within CDATA. Text split by a comment or an instruction is joined
  // again, and a lone carriage return becomes a newline just like a CR LF pair. When a leaf is
  // repeated, the last one wins. Element names are case sensitive, so ifname does not close
  // ifName.
  const Case cases[] = {
      {R"(<ifName a="x>y" b='</c>'>v</ifName>)", "v", true},
      {"<ifName>&#65;&#x42;&#x4e2d;&lt;&gt;&amp;&apos;&quot;</ifName>", "AB中<>&'\"", true},
      {"<ifName><![CDATA[a&amp;<b>]]>c</ifName>", "a&amp;<b>c", true},
      {"<ifName>a<!-- <x> -->b<?pi x?>c</ifName>", "abc", true},
      {"<ifName>l1\r\nl2\rl3</ifName>", "l1\nl2\nl3", true},
      {"<ifName/><cir>5</cir>", "", true},
      {"<ifName >x</ifName >", "x", true},
      {"<ifName>old</ifName><ifName>new</ifName>", "new", true},
      {"<ifName>&bogus;</ifName>", "XML syntax error on line 1: invalid character entity &bogus;",
       false},
      {"<ifName>a & b</ifName>",
       "XML syntax error on line 1: invalid character entity & (no semicolon)", false},
      {"<ifName>&#0;</ifName>", "XML syntax error on line 1: invalid character entity &#0;", false},
      {"<ifName a=b>x</ifName>",
       "XML syntax error on line 1: unquoted or missing attribute value in element", false},
      {"<ifName>x</ifname>", "XML syntax error on line 1: element <ifName> closed by </ifname>",
       false},
      {"<ifName>x</ifName", "XML syntax error on line 1: invalid characters between </ifName and >",
       false},
      {"<ifName>x<!-- open", "XML syntax error on line 1: unexpected EOF", false},
      {"<>", "XML syntax error on line 1: expected element name after <", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leaf);
    // The closing tags added here are part of what some rows test. After "</ifName" the next
    // character is the "<" of the wrapper, hence the invalid characters, while an open comment
    // swallows the wrapper and runs to the end of input.
    auto got = ReadLrs(std::string("<qos><qosIfQoss><qosIfLrs><qosIfLr>") + c.leaf +
                       "</qosIfLr></qosIfLrs></qosIfQoss></qos>");
    if (!c.ok) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.want);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].if_name, c.want);
  }
}

TEST(ReplyReader, EveryTruncationFailsCleanly) {
  // A reply cut anywhere before its top element closes is an error, never a
  // shorter list: a syntax error, or "no element" when the cut falls between
  // the markup before the first element.
  const std::string data =
      "<?xml version=\"1.0\"?><!-- c --><q:qos xmlns:q=\"urn:q\" a='1'>\r\n <q:qosIfQoss><qosIfLrs>"
      "<qosIfLr><ifName>A&amp;B&#x4e2d;</ifName><cir> 5 </cir><x/></qosIfLr>"
      "<qosIfLr><ifName><![CDATA[<c>]]></ifName></qosIfLr></qosIfLrs></q:qosIfQoss></q:qos>";
  // Cutting at these offsets leaves nothing, the declaration alone, or the declaration and the
  // comment. All are complete markup without an element; other cuts before the top element fall
  // inside a piece of markup.
  const size_t between[] = {0, data.find("<!--"), data.find("<q:qos")};
  // Stops one short of the full length, so the longest prefix lacks just the final ">" and must
  // still fail.
  for (size_t n = 0; n < data.size(); ++n) {
    SCOPED_TRACE(n);
    auto got = ReadLrs(std::string_view(data).substr(0, n));
    ASSERT_FALSE(got.has_value());
    if (std::find(std::begin(between), std::end(between), n) != std::end(between)) {
      EXPECT_TRUE(IsNoElement(got.error())) << got.error().text();
    } else {
      // Only the start of the message is compared, because the line and the reason change with the
      // position of the cut.
      EXPECT_TRUE(got.error().text().starts_with("XML syntax error on line "))
          << got.error().text();
    }
  }
  // Reading the uncut text successfully shows that the failures above come from the cuts and not
  // from the sample itself.
  auto whole = ReadLrs(data);
  ASSERT_TRUE(whole.has_value()) << whole.error().text();
  ASSERT_EQ(whole->size(), 2u);
  EXPECT_EQ((*whole)[0].if_name, "A&B中");
  EXPECT_EQ((*whole)[0].cir, 5);
  EXPECT_EQ((*whole)[1].if_name, "<c>");
}

// A group holding a list of rules, read with a nested key.
struct TestGroup {
  std::string name;
  std::vector<AclRuleAdv6> rules;
  static constexpr auto fields() {
    // Each field ties a wire key to a member. A plain key names a direct child, while ">" steps
    // down a level, here through the container to the rules, which are collected in the vector.
    return std::tuple{Field("Name", "aclNumOrName", &TestGroup::name),
                      Field("Rules", "aclRuleAdv6s>aclRuleAdv6", &TestGroup::rules)};
  }
};

TEST(ReplyReader, NestedListsKeepDocumentOrderAndSkipUnkeyedFields) {
  const std::string data = R"(<acl xmlns="urn:acl"><aclGroup6s>
    <aclGroup6><aclNumOrName>3000</aclNumOrName>
      <aclRuleAdv6s>
        <aclRuleAdv6><aclRuleName>rule_1</aclRuleName><aclRuleID>1</aclRuleID>
          <aclSourceIp>2001:db8::1</aclSourceIp><aclSrcMaskMode>PositiveLength</aclSrcMaskMode>
          <aclHoPort>maybe</aclHoPort></aclRuleAdv6>
        <aclRuleAdv6><aclRuleName>rule_2</aclRuleName><aclRuleID>2</aclRuleID></aclRuleAdv6>
      </aclRuleAdv6s>
      <aclRuleAdv6s><aclRuleAdv6><aclRuleName>rule_3</aclRuleName></aclRuleAdv6></aclRuleAdv6s>
    </aclGroup6>
    <aclGroup6><aclNumOrName>3001</aclNumOrName></aclGroup6>
    <aclGroup6><aclRuleAdv6s><aclRuleAdv6><aclRuleName>rule_9</aclRuleName></aclRuleAdv6></aclRuleAdv6s>
      <aclNumOrName>3002</aclNumOrName></aclGroup6>
  </aclGroup6s></acl>)";
  auto got = ReadEntries<TestGroup>(data, {"aclGroup6s", "aclGroup6"});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].name, "3000");
  // Two rules come from the first aclRuleAdv6s and one from the second; a repeated container adds
  // to the list and does not replace it.
  ASSERT_EQ((*got)[0].rules.size(), 3u);
  EXPECT_EQ((*got)[0].rules[0].acl_source_ip, "2001:db8::1");
  EXPECT_EQ((*got)[0].rules[0].acl_src_mask_mode, "");  // no wire key: never read
  EXPECT_FALSE((*got)[0].rules[0].acl_ho_port);         // not parsed, so no error either
  EXPECT_EQ((*got)[0].rules[1].acl_rule_id, 2);
  EXPECT_EQ((*got)[0].rules[2].acl_rule_name, "rule_3");
  // A group without any rule container is still returned, with an empty list.
  EXPECT_TRUE((*got)[1].rules.empty());
  // The name follows the rules in this group, so the order of children within an entry does not
  // matter.
  EXPECT_EQ((*got)[2].name, "3002");
  // Each group starts with its own list: rule_9 stands alone here, and nothing carries over from
  // group 3000.
  ASSERT_EQ((*got)[2].rules.size(), 1u);
  EXPECT_EQ((*got)[2].rules[0].acl_rule_name, "rule_9");

  // A bad value deep inside a group fails the whole read.
  auto bad = ReadEntries<TestGroup>(
      "<acl><aclGroup6s><aclGroup6><aclRuleAdv6s><aclRuleAdv6><aclRuleID>x</aclRuleID>"
      "</aclRuleAdv6></aclRuleAdv6s></aclGroup6></aclGroup6s></acl>",
      {"aclGroup6s", "aclGroup6"});
  ASSERT_FALSE(bad.has_value());
  // The text is that of the failed number alone; it does not say which group or leaf held it.
  EXPECT_EQ(bad.error().text(), R"(strconv.ParseInt: parsing "x": invalid syntax)");
}

}  // namespace
}  // namespace qos
