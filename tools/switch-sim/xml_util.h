// Small XML helpers over pugixml: local names, namespace lookup, and a fast
// serialiser that appends to one string (replies can be tens of megabytes).
#pragma once

#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace qos::switchsim {

std::string_view LocalName(std::string_view qualified);
std::string_view PrefixOf(std::string_view qualified);

// The namespace an element is in: its prefix (or the default namespace)
// looked up through the element and its ancestors. "" when none is declared.
std::string_view ElementNs(pugi::xml_node n);
// The namespace bound to a prefix ("" = default namespace) at element n.
std::string_view LookupNs(pugi::xml_node n, std::string_view prefix);

// True when n has no element children.
bool IsLeaf(pugi::xml_node n);
// True when n has no element children and no non-blank text.
bool IsEmptyLeaf(pugi::xml_node n);

void AppendEscaped(std::string& out, std::string_view text);      // character data
void AppendEscapedAttr(std::string& out, std::string_view text);  // attribute value
// Appends the element and its subtree, no indentation, text escaped.
void AppendElement(std::string& out, pugi::xml_node n);
// Appends the start tag (attributes included) / end tag of an element.
void AppendStartTag(std::string& out, pugi::xml_node n);
void AppendEndTag(std::string& out, pugi::xml_node n);

}  // namespace qos::switchsim
