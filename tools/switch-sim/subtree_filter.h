// Subtree filtering: containment nodes, selection nodes (empty leaves) and
// content-match nodes (leaves with text), namespaces compared per element.
// A filter element in the NETCONF base namespace, or in none, matches any
// namespace.
#pragma once

#include <pugixml.hpp>
#include <string>
#include <vector>

namespace qos::switchsim {

struct FilterNode {
  enum class Kind { kContainment, kSelection, kContentMatch };
  Kind kind = Kind::kSelection;
  std::string local;
  std::string ns;    // "" matches any namespace
  std::string text;  // content-match value
  std::vector<FilterNode> children;
};

// Compiles the children of a <filter type="subtree"> element.
std::vector<FilterNode> CompileFilter(pugi::xml_node filter);

// Appends to out the module's top element reduced by the filter (nothing when
// the filter does not select it). A null filter selects the whole module; an
// empty one selects nothing.
void AppendFiltered(pugi::xml_node module, const std::vector<FilterNode>* filter, std::string& out);

}  // namespace qos::switchsim
