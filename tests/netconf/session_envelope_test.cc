// The shallow scan a session routes replies with: root, attributes, the
// ranges of the root's children, and refusal of broken nesting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netconf/xml_scan.h"

namespace qos {
namespace {

// Feeds fixed strings to ScanEnvelope, with no session or peer involved, and checks either the
// envelope it returns or its exact error. A good scan yields the root name, its attributes and
// byte ranges for the root's direct children, which are offsets into the scanned text and only
// make sense together with it. A failed scan yields a message with the byte offset where it
// stopped.
TEST(EnvelopeTest, FindsRootAttributesAndChildRanges) {
  const std::string text =
      "<?xml version=\"1.0\"?>\n<!-- c --><nc:rpc-reply xmlns:nc=\"urn:b\" message-id = '7' a=\"x>y\">\n"
      "  <nc:rpc-error><error-severity>warning</error-severity></nc:rpc-error>\n"
      "  <data><a b=\"</data>\"><![CDATA[</data>]]><!-- </data> --><?p </data>?><data>in</data></a></data>\n"
      "  <ok/>text<x></x>\n"
      "</nc:rpc-reply>\n<!-- after -->\n";
  auto env = ScanEnvelope(text);
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(env->root, "nc:rpc-reply");
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  // Attributes keep document order and include namespace declarations. Single quotes, blanks
  // around the equals sign and a > inside a value are accepted.
  EXPECT_EQ(env->attributes, (Attrs{{"xmlns:nc", "urn:b"}, {"message-id", "7"}, {"a", "x>y"}}));
  struct Want {
    const char* name;
    const char* whole;
    const char* content;
  };
  const Want want[] = {
      {"nc:rpc-error", "<nc:rpc-error><error-severity>warning</error-severity></nc:rpc-error>",
       "<error-severity>warning</error-severity>"},
      {"data",
       "<data><a b=\"</data>\"><![CDATA[</data>]]><!-- </data> --><?p </data>?><data>in</data></a></data>",
       "<a b=\"</data>\"><![CDATA[</data>]]><!-- </data> --><?p </data>?><data>in</data></a>"},
      {"ok", "<ok/>", ""},
      {"x", "<x></x>", ""},
  };
  // The loose text between children and the data element nested inside a are not listed. The count
  // is asserted first because the loop indexes children by it.
  ASSERT_EQ(env->children.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const XmlChild& c = env->children[i];
    EXPECT_EQ(c.name, want[i].name);
    // Ranges are half open: begin to end covers the tags too, the content range only what lies
    // between them. For a self-closing element the content range is empty.
    EXPECT_EQ(text.substr(c.begin, c.end - c.begin), want[i].whole);
    EXPECT_EQ(text.substr(c.content_begin, c.content_end - c.content_begin), want[i].content);
  }
  EXPECT_EQ(LocalName(env->children[0].name), "rpc-error");
}

TEST(EnvelopeTest, EmptyRootHasNoChildren) {
  auto env = ScanEnvelope("<rpc-reply message-id=\"1\"/>");
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->children.empty());
  EXPECT_EQ(env->attributes.size(), 1u);
}

TEST(EnvelopeTest, BrokenMessagesFail) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A mismatched end tag is reported just past that tag, at byte 10 for the first such case (3 + 3
  // + 4). An unclosed element is reported where the trailing text begins: with half at the end it
  // is byte 20 (11 + 6 + 3), not the length of 24.
  const Case cases[] = {
      {"", "XML syntax error at byte 0: no root element"},
      {"  <!-- only -->", "XML syntax error at byte 15: no root element"},
      {"junk<a/>", "XML syntax error at byte 0: text before the root element"},
      {"<!DOCTYPE a [<!ENTITY x \"y\">]><a/>",
       "XML syntax error at byte 0: DOCTYPE is not accepted"},
      {"<a><b></a>", "XML syntax error at byte 10: end tag </a> closes <b>"},
      {"<a><b>", "XML syntax error at byte 6: element <b> is not closed"},
      {"<rpc-reply><data><x>half", "XML syntax error at byte 20: element <x> is not closed"},
      {"<a></a><b/>", "XML syntax error at byte 7: content after the root element"},
      {"<a x=\"1></a>", "XML syntax error at byte 5: malformed start tag <a>"},
      {"<a x></a>", "XML syntax error at byte 4: malformed start tag <a>"},
      {"<a><!-- open</a>",
       "XML syntax error at byte 3: unterminated comment, CDATA section or processing instruction"},
      {"<a></ a>", "XML syntax error at byte 6: malformed end tag"},
      {"<a><>", "XML syntax error at byte 4: malformed start tag"},
      {"<a><!x></a>", "XML syntax error at byte 3: unexpected markup declaration"},
      {"<a/><!x>", "XML syntax error at byte 4: content after the root element"},
      {"<a x=\"1\"y=\"2\"/>", "XML syntax error at byte 8: malformed start tag <a>"},
      {"</a>", "XML syntax error at byte 1: malformed start tag"},
      {"<a><b/></c>", "XML syntax error at byte 11: end tag </c> closes <a>"},
      {"<a>t<!--c-->u", "XML syntax error at byte 12: element <a> is not closed"},
  };
  for (const auto& c : cases) {
    auto env = ScanEnvelope(c.text);
    ASSERT_FALSE(env) << c.text;
    EXPECT_EQ(env.error().text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace qos
