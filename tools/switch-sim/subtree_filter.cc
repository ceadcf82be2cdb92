/*
 * Cuts a module's XML tree down to what a subtree filter asks for. CompileFilter turns the
 * filter's elements into a tree of FilterNode once, and AppendFiltered then walks the data and
 * that tree together, appending text to out. FilterInto and AppendSelectedChildren call each
 * other, one level deeper each time, passing down the namespace the data inherits.
 */
#include "switch-sim/subtree_filter.h"

#include "switch-sim/modules.h"
#include "switch-sim/xml_util.h"

namespace qos::switchsim {
namespace {

// Only a default xmlns declaration counts; an element without one takes the namespace its parent
// had.
std::string_view DataNs(pugi::xml_node n, std::string_view inherited) {
  pugi::xml_attribute a = n.attribute("xmlns");
  return a ? std::string_view(a.value()) : inherited;
}

bool Matches(const FilterNode& f, pugi::xml_node d, std::string_view dns) {
  return LocalName(d.name()) == f.local && (f.ns.empty() || f.ns == dns);
}

bool FilterInto(pugi::xml_node d, std::string_view dns, const FilterNode& f, std::string& out);

// Appends the children of d that the sibling set selects, in data order.
void AppendSelectedChildren(pugi::xml_node d, std::string_view dns,
                            const std::vector<FilterNode>& set, std::string& out) {
  for (pugi::xml_node x = d.first_child(); x; x = x.next_sibling()) {
    if (x.type() != pugi::node_element) continue;
    std::string_view xns = DataNs(x, dns);
    // The first filter node that selects x ends the search, so x is written once even if several
    // nodes match it.
    for (const FilterNode& c : set) {
      if (!Matches(c, x, xns)) continue;
      if (c.kind == FilterNode::Kind::kSelection) {
        AppendElement(out, x);
        break;
      }
      if (c.kind == FilterNode::Kind::kContentMatch) {
        if (x.text().get() == c.text) {
          AppendElement(out, x);
          break;
        }
        continue;
      }
      if (FilterInto(x, xns, c, out)) break;
    }
  }
}

// d matches the containment node f. Returns false (and writes nothing) when a
// content-match child of f finds no equal leaf in d.
bool FilterInto(pugi::xml_node d, std::string_view dns, const FilterNode& f, std::string& out) {
  // All content matches must hold before anything is written, so a false return leaves out
  // untouched. For a filter entry with id 10 and an empty name, a data entry with id 20 is refused
  // here, while one with id 10 gets its tags with id and name inside.
  bool only_content_match = true;
  for (const FilterNode& c : f.children) {
    if (c.kind != FilterNode::Kind::kContentMatch) {
      only_content_match = false;
      continue;
    }
    bool found = false;
    for (pugi::xml_node x = d.first_child(); x && !found; x = x.next_sibling())
      found = x.type() == pugi::node_element && Matches(c, x, DataNs(x, dns)) &&
              x.text().get() == c.text;
    if (!found) return false;
  }
  // With nothing but content matches there is no narrower choice of children, so the whole element
  // is returned.
  if (only_content_match) {
    AppendElement(out, d);
    return true;
  }
  AppendStartTag(out, d);
  AppendSelectedChildren(d, dns, f.children, out);
  AppendEndTag(out, d);
  return true;
}

FilterNode Compile(pugi::xml_node n) {
  FilterNode f;
  f.local = LocalName(n.name());
  std::string_view ns = ElementNs(n);
  // ns stays empty for the base namespace, which a filter element has when it merely inherits it
  // from the rpc around it.
  if (ns != kNetconfBaseNs) f.ns = ns;
  if (!IsLeaf(n)) {
    f.kind = FilterNode::Kind::kContainment;
    for (pugi::xml_node c : n.children())
      if (c.type() == pugi::node_element) f.children.push_back(Compile(c));
  } else if (IsEmptyLeaf(n)) {
    f.kind = FilterNode::Kind::kSelection;
  } else {
    f.kind = FilterNode::Kind::kContentMatch;
    f.text = n.text().get();
  }
  return f;
}

}  // namespace

std::vector<FilterNode> CompileFilter(pugi::xml_node filter) {
  std::vector<FilterNode> set;
  for (pugi::xml_node c : filter.children())
    if (c.type() == pugi::node_element) set.push_back(Compile(c));
  return set;
}

void AppendFiltered(pugi::xml_node m, const std::vector<FilterNode>* filter, std::string& out) {
  if (!filter) {
    AppendElement(out, m);
    return;
  }
  std::string_view mns = DataNs(m, {});
  for (const FilterNode& c : *filter) {
    if (!Matches(c, m, mns)) continue;
    if (c.kind != FilterNode::Kind::kContainment) {
      AppendElement(out, m);
      return;
    }
    // A node whose content match fails writes nothing, so the next one may still select the
    // module.
    if (FilterInto(m, mns, c, out)) return;
  }
}

}  // namespace qos::switchsim
