/*
 * Resolves names and namespaces on pugixml nodes and writes subtrees back as text. ElementNs hands
 * an element's prefix to LookupNs, which climbs towards the root. AppendElement recurses over
 * child elements between a start and an end tag, and both text and attribute values go through
 * AppendEscapedAs. Output is added to the caller's string; returned views point into the argument
 * or the document and last only as long as it does.
 */
#include "switch-sim/xml_util.h"

#include <cstring>

namespace qos::switchsim {

std::string_view LocalName(std::string_view q) {
  size_t colon = q.find(':');
  return colon == std::string_view::npos ? q : q.substr(colon + 1);
}

std::string_view PrefixOf(std::string_view q) {
  size_t colon = q.find(':');
  // No colon gives "", which LookupNs takes as the default namespace.
  return colon == std::string_view::npos ? std::string_view() : q.substr(0, colon);
}

std::string_view LookupNs(pugi::xml_node n, std::string_view prefix) {
  std::string attr = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
  // The nearest declaration wins, even an empty xmlns="", which ends the search with "". The
  // document node above the root is not an element, so the climb stops there.
  for (; n && n.type() == pugi::node_element; n = n.parent()) {
    pugi::xml_attribute a = n.attribute(attr.c_str());
    if (a) return a.value();
  }
  return {};
}

std::string_view ElementNs(pugi::xml_node n) { return LookupNs(n, PrefixOf(n.name())); }

bool IsLeaf(pugi::xml_node n) {
  return !n.find_child([](pugi::xml_node c) { return c.type() == pugi::node_element; });
}

bool IsEmptyLeaf(pugi::xml_node n) {
  if (!IsLeaf(n)) return false;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    // Comments and processing instructions do not count as content.
    if (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata) continue;
    for (const char* p = c.value(); *p; ++p)
      if (!std::strchr(" \t\r\n", *p)) return false;
  }
  return true;
}

namespace {

// Character data escapes markup and CR (which a reader would fold into LF);
// an attribute value also its quote and the blanks a reader would normalise.
void AppendEscapedAs(std::string& out, std::string_view text, bool attribute) {
  // First byte not yet copied; plain runs go out in one append. For "a<b", i = 1 writes "a" and
  // the replacement, start becomes 2, and the tail append adds "b".
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* rep = nullptr;
    switch (text[i]) {
      case '&':
        rep = "&amp;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '>':
        rep = "&gt;";
        break;
      case '\r':
        rep = "&#13;";
        break;
      case '"':
        rep = attribute ? "&quot;" : nullptr;
        break;
      case '\n':
        rep = attribute ? "&#10;" : nullptr;
        break;
      case '\t':
        rep = attribute ? "&#9;" : nullptr;
        break;
      default:
        break;
    }
    if (!rep) continue;
    out.append(text.substr(start, i - start));
    out.append(rep);
    start = i + 1;
  }
  out.append(text.substr(start));
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) { AppendEscapedAs(out, text, false); }

void AppendEscapedAttr(std::string& out, std::string_view text) {
  AppendEscapedAs(out, text, true);
}

void AppendStartTag(std::string& out, pugi::xml_node n) {
  out.push_back('<');
  out.append(n.name());
  // Namespace declarations are written as ordinary attributes; those made on an ancestor are not
  // added here.
  for (pugi::xml_attribute a : n.attributes()) {
    out.push_back(' ');
    out.append(a.name());
    out.append("=\"");
    AppendEscapedAttr(out, a.value());
    out.push_back('"');
  }
  out.push_back('>');
}

void AppendEndTag(std::string& out, pugi::xml_node n) {
  out.append("</");
  out.append(n.name());
  out.push_back('>');
}

void AppendElement(std::string& out, pugi::xml_node n) {
  AppendStartTag(out, n);
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    switch (c.type()) {
      case pugi::node_element:
        AppendElement(out, c);
        break;
      case pugi::node_pcdata:
      // CDATA comes out as escaped text, which reads back as the same characters.
      case pugi::node_cdata:
        AppendEscaped(out, c.value());
        break;
      default:
        break;
    }
  }
  AppendEndTag(out, n);
}

}  // namespace qos::switchsim
