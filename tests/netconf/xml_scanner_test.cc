// The XML tokenizer every reader of a switch's XML runs on: token offsets,
// local names, the child loop, and what each caller does with a DOCTYPE.
#include "netconf/xml_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strf.h"

namespace qos {
namespace {

// Every token as "kind name begin end" up to the end or the first fault.
std::vector<std::string> Tokens(std::string_view text) {
  XmlScanner s(text);
  std::vector<std::string> out;
  for (;;) {
    switch (s.Next()) {
      case XmlScanner::kStart:
        out.push_back(Strf("start %s %d %d", s.name(), s.begin(), s.end()));
        break;
      case XmlScanner::kEnd:
        out.push_back(Strf("end %s %d %d", s.name(), s.begin(), s.end()));
        break;
      case XmlScanner::kText:
        // CDATA arrives here as well: raw_text() is its content alone, while the range covers the
        // markup around it, so <![CDATA[<c>]]> gives "<c>" over 29 to 44.
        out.push_back(Strf("text %s %d %d", s.raw_text(), s.begin(), s.end()));
        break;
      case XmlScanner::kEof:
        return out;
      case XmlScanner::kError:
        out.push_back("error " + s.error().text());
        return out;
    }
  }
}

TEST(XmlScannerTest, TokensCarryTheirByteRanges) {
  using V = std::vector<std::string>;
  // Ranges are half-open, and the skipped <?x?> still counts, so <a k='>'> starts at 5; its quoted
  // > does not end the tag. A self-closing <b/> yields a start at 25 to 29 and then an empty end
  // at 29 to 29, so readers see a pair either way.
  EXPECT_EQ(Tokens("<?x?><a k='>'>t<!-- c --><b/><![CDATA[<c>]]></a >"),
            (V{"start a 5 14", "text t 14 15", "start b 25 29", "end b 29 29", "text <c> 29 44",
               "end a 44 49"}));
  // A fault ends the tokens; the open names are checked by the scanner.
  EXPECT_EQ(Tokens("<a><b></a>"),
            (V{"start a 0 3", "start b 3 6",
               "error XML syntax error on line 1: element <b> closed by </a>"}));
  // An end tag with nothing open is the caller's to judge.
  EXPECT_EQ(Tokens("</a>"), (V{"end a 0 4"}));
}

TEST(XmlScannerTest, LocalNameIsThePartAfterThePrefix) {
  // The cut is at the first colon: "a:b:c" leaves "b:c", and "a:" leaves an empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"a", "a"}, {"nc:a", "a"}, {":a", "a"}, {"a:", ""}, {"a:b:c", "b:c"}};
  for (const auto& [name, local] : cases) EXPECT_EQ(LocalName(name), local) << name;
}

TEST(XmlScannerTest, ChildLoopHandsOnChildrenAndSkipsWhatItIsNotGiven) {
  struct Case {
    const char* text;
    std::vector<std::string> want;  // texts of the y children, then "!" and the error
  };
  // In the first row x is skipped whole, so neither y inside it is seen; p:y matches by local
  // name, z and the loose t are dropped, and the last y gives "2" without the text of its child i.
  const Case cases[] = {
      {"<r><x><y>no</y><deep><y>no</y></deep></x><p:y>1</p:y><z/>t<y>2<i>no</i></y></r>",
       {"1", "2"}},
      {"<r/>", {}},
      {"<r><y>1</y><x><y>", {"1", "!XML syntax error on line 1: unexpected EOF"}},
      {"<r><y>&bad;</y></r>", {"", "!XML syntax error on line 1: invalid character entity &bad;"}},
  };
  for (const Case& c : cases) {
    XmlScanner s(c.text);
    // The loop expects the parent's start tag to have been read already.
    ASSERT_EQ(s.Next(), XmlScanner::kStart);
    std::vector<std::string> got;
    // The callback has to consume the child it is handed, either by skipping it or by reading its
    // text, and an error it returns ends the walk.
    Result<void> walked = ForEachChild(s, [&](std::string_view name) -> Result<void> {
      if (LocalName(name) != "y") return SkipElement(s);
      // The string is added before the read, so a read that fails leaves its entry behind: &bad;
      // gives "" and then the error. In the row cut off inside x the fault comes from SkipElement,
      // so no empty entry appears.
      return ReadOwnText(s, got.emplace_back());
    });
    if (!walked) got.push_back("!" + walked.error().text());
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(XmlScannerTest, EachCallerChoosesWhatADoctypeGets) {
  using D = XmlScanner::Declarations;
  struct Case {
    D decl;
    const char* text;
    bool ok;
  };
  // The middle setting allows a DOCTYPE before or after the root but not inside it, and no other
  // declaration even outside. Comments and CDATA also begin with <! but are not declarations, so
  // kRefuse lets them pass.
  const Case cases[] = {
      {D::kSkip, "<!DOCTYPE a [<!ENTITY x '>'>]><a><!x></a>", true},
      {D::kDoctypeOutsideElements, "<!DOCTYPE a [<!ENTITY x '>'>]><a/><!DOCTYPE b>", true},
      {D::kDoctypeOutsideElements, "<a><!DOCTYPE b></a>", false},
      {D::kDoctypeOutsideElements, "<!x><a/>", false},
      {D::kRefuse, "<!DOCTYPE a><a/>", false},
      {D::kRefuse, "<a><!x></a>", false},
      {D::kRefuse, "<a><!-- c --><![CDATA[x]]></a>", true},
  };
  for (const Case& c : cases) {
    XmlScanner s(c.text, c.decl);
    XmlScanner::Kind k;
    // Only the final token matters, so the body is empty.
    while ((k = s.Next()) != XmlScanner::kEof && k != XmlScanner::kError) {
    }
    EXPECT_EQ(k == XmlScanner::kEof, c.ok) << c.text;
    if (!c.ok) {
      // Checks the reason too, so that a row refused for some other fault would not pass.
      EXPECT_EQ(s.fault(), XmlScanner::Fault::kDeclaration) << c.text;
    }
  }
}

// How a reader that follows only the nesting ends, with or without stepping
// over plain content in bulk, and what it sees at the top two levels.
std::vector<std::string> Outline(std::string_view text, bool skip) {
  XmlScanner s(text, XmlScanner::Declarations::kRefuse);
  std::vector<std::string> out;
  for (;;) {
    // Bulk stepping starts only once the second level is open. It must stop ahead of that
    // element's own end tag, or the end recorded below would go missing from the outline.
    if (skip && s.depth() >= 2) s.SkipPlainContent();
    const XmlScanner::Kind kind = s.Next();
    if (kind == XmlScanner::kEof || kind == XmlScanner::kError) {
      // The closing line records the scanner's whole visible state, so stepping in bulk has to
      // leave the same fault, offsets, depth and open name as reading token by token.
      out.push_back(Strf("%d fault %d at %d begin %d markup_end %d depth %d open %s: %s",
                         static_cast<int>(kind), static_cast<int>(s.fault()), s.fault_at(),
                         s.begin(), s.markup_end(), s.depth(), s.open_name(),
                         kind == XmlScanner::kError ? s.error().text() : ""));
      return out;
    }
    // For the first case this keeps r, d and ok with their ends; a, b and c lie deeper, where the
    // two ways of reading may differ in the tokens they return.
    if ((kind == XmlScanner::kStart && s.depth() <= 2) ||
        (kind == XmlScanner::kEnd && s.depth() <= 1))
      out.push_back(Strf("%d %s %d %d", static_cast<int>(kind), s.name(), s.begin(), s.end()));
  }
}

TEST(XmlScannerTest, SteppingOverPlainContentEndsAsReadingEveryToken) {
  // With r and d open, the loop adds e until exactly kMaxXmlDepth elements are open, so the f in
  // the last two cases is one level too many.
  std::string deep = "<r><d>";
  for (int i = 2; i < kMaxXmlDepth; ++i) deep += "<e>";
  const std::string cases[] = {
      "<r><d><a><b>t</b><c/><c></c></a>x</d><ok/></r>",
      "<r><d><a><b>t</c></a></d></r>",
      "<r><d><a><b>t</b ></a></d></r>",
      "<r><d><a x=\"1\"><b/></a></d></r>",
      "<r><d><a><!-- </d> --><![CDATA[</a>]]><?p </a>?></a></d></r>",
      "<r><d><a><!DOCTYPE x></a></d></r>",
      "<r><d><a><b>half",
      "<r><d><a><b></b>",
      "<r><d><a></a></d>",
      "<r><d><a/ ></d></r>",
      "<r><d><a></ab></d></r>",
      "<r><d><a><></a></d></r>",
      "<r><d><a\"b></a\"b><p:q>1</p:q><p:q/></d></r>",
      "<r><d><a/></d></r><x/>",
      "<r><d><a></a></d></e></r>",
      deep + "</e></d></r>",
      deep + "<f/></e></d></r>",
      deep + "<f></f></e></d></r>",
  };
  // No outcome is spelled out per case: reading every token is the reference, for well-formed and
  // broken input alike.
  for (const std::string& text : cases)
    EXPECT_EQ(Outline(text, true), Outline(text, false)) << text;
}

}  // namespace
}  // namespace qos
