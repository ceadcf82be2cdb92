/*
 * Keeps one pugixml document per module and serves filtered reads, edit-config and direct list
 * access on them. The constructor enters a document for each module in the table, which is why
 * later lookups use the result of find without checking it. Edit, SetModuleXml and RestoreConfig
 * prepare whole trees and swap them in, while PutEntries changes the live tree in place. List
 * paths go through ParsePath and Walk, which readers and writers share; Walk takes no lock itself
 * and relies on its caller holding mu_.
 */
#include "switch-sim/datastore.h"

#include <cctype>
#include <mutex>

#include "base/strf.h"
#include "switch-sim/edit_config.h"
#include "switch-sim/modules.h"
#include "switch-sim/xml_util.h"

namespace qos::switchsim {
namespace {

// Drops prefixes and namespace declarations below the top; the top element
// gets the module namespace.
void Normalize(pugi::xml_node n) {
  // A copy, because set_name needs a terminated string and the node's own name storage is being
  // replaced.
  std::string local(LocalName(n.name()));
  n.set_name(local.c_str());
  for (pugi::xml_attribute a = n.first_attribute(); a;) {
    // Fetched before the removal, since a removed attribute can no longer lead to its successor.
    pugi::xml_attribute next = a.next_attribute();
    n.remove_attribute(a);
    a = next;
  }
  for (pugi::xml_node c = n.first_child(); c;) {
    pugi::xml_node next = c.next_sibling();
    if (c.type() == pugi::node_element) {
      Normalize(c);
    } else if (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata) {
      // Comments and processing instructions go, if the parser kept any; elements and character
      // data stay.
      n.remove_child(c);
    }
    c = next;
  }
}

std::unique_ptr<pugi::xml_document> EmptyModule(const ModuleDef& m) {
  auto d = std::make_unique<pugi::xml_document>();
  pugi::xml_node top = d->append_child(std::string(m.top).c_str());
  top.append_attribute("xmlns").set_value(std::string(m.ns).c_str());
  return d;
}

// Makes sure the document holds the module's top element with its xmlns.
void FixTop(pugi::xml_document& d, const ModuleDef& m) {
  // A document without a root gets a new empty one. An xmlns that is already there is kept,
  // whatever its value.
  pugi::xml_node top = d.document_element();
  if (!top) top = d.append_child(std::string(m.top).c_str());
  if (!top.attribute("xmlns")) top.prepend_attribute("xmlns").set_value(std::string(m.ns).c_str());
}

struct Step {
  std::string name;
  std::string key, value;  // optional [key=value] selector
};

// Splits a path such as "acl/aclGroups/aclGroup[aclNumOrName=3000]/aclRuleAdv4s/aclRuleAdv4" into
// steps. The third becomes name "aclGroup", key "aclNumOrName" and value "3000". Slashes are split
// before brackets are looked at, so a selector value cannot contain a slash.
Result<std::vector<Step>> ParsePath(std::string_view path) {
  std::vector<Step> steps;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    // The last part needs its own case: npos + 1 wraps to 0, so substr would return the same path
    // again and the loop would never end.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    Step s;
    size_t br = part.find('[');
    s.name = part.substr(0, br);
    if (br != std::string_view::npos) {
      size_t eq = part.find('=', br);
      if (eq == std::string_view::npos || part.back() != ']')
        return Fail(MakeError("bad path step %s", part));
      s.key = part.substr(br + 1, eq - br - 1);
      // For "aclGroup[aclNumOrName=3000]" the size is 27 and eq is 21, so this takes 27 - 21 - 2 =
      // 4 characters from position 22: "3000", without the bracket.
      s.value = part.substr(eq + 1, part.size() - eq - 2);
    }
    if (s.name.empty()) return Fail(MakeError("empty path step in %s", path));
    steps.push_back(std::move(s));
  }
  // Callers depend on this: they take step 0 as the module and the last step as the entry element.
  if (steps.size() < 2) return Fail(Error("a list path needs the module and the entry element"));
  return steps;
}

// Element names put into XML text: letters, digits, '-', '_' and '.', not
// starting with a digit, '-' or '.', so a name can never carry markup.
bool PlainName(std::string_view n) {
  // The cast matters because isalpha and isalnum are undefined for negative char values, which
  // bytes of UTF-8 text can be.
  if (n.empty() || !(std::isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_')) return false;
  for (char c : n)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
      return false;
  return true;
}

bool StepMatches(pugi::xml_node n, const Step& s) {
  if (n.type() != pugi::node_element || LocalName(n.name()) != s.name) return false;
  // A missing key leaf reads as empty text, so a selector with an empty value also matches entries
  // without that leaf.
  return s.key.empty() || std::string_view(n.child(s.key.c_str()).text().get()) == s.value;
}

}  // namespace

Datastore::Datastore() {
  for (const ModuleDef& m : Modules()) docs_.emplace(std::string(m.top), EmptyModule(m));
}

void Datastore::Read(const std::vector<FilterNode>* filter, bool config_only,
                     std::string& out) const {
  size_t start = out.size();
  // Asks for an eighth more than the last read: after 8,000,000 bytes it reserves 9,000,000. The
  // size is only a hint, so it does not matter which of several parallel readers stored it last.
  out.reserve(start + last_read_size_ + last_read_size_ / 8);
  std::shared_lock lock(mu_);
  for (const ModuleDef& m : Modules()) {
    if (config_only && !m.config) continue;
    AppendFiltered(docs_.find(m.top)->second->document_element(), filter, out);
  }
  last_read_size_ = out.size() - start;
}

std::string Datastore::Read(const std::vector<FilterNode>* filter, bool config_only) const {
  std::string out;
  Read(filter, config_only, out);
  return out;
}

std::expected<std::vector<std::string>, RpcError> Datastore::Edit(pugi::xml_node config,
                                                                  std::string_view default_op) {
  // Held from the first copy to the final swap. If it were released in between, another edit could
  // be overwritten by the older copies.
  std::unique_lock lock(mu_);
  std::map<std::string, Doc, std::less<>> scratch;
  std::vector<std::string> changes;
  for (pugi::xml_node e = config.first_child(); e; e = e.next_sibling()) {
    if (e.type() != pugi::node_element) continue;
    const ModuleDef* m = FindModule(ElementNs(e));
    if (!m || m->top != LocalName(e.name())) {
      RpcError err;
      err.type = "application";
      // The namespace picks the module, then the element name must be that module's top element. A
      // wrong name in a known namespace is therefore "unknown-element".
      err.tag = m ? "unknown-element" : "unknown-namespace";
      err.message = Strf("no module for %s in namespace %s", LocalName(e.name()), ElementNs(e));
      return std::unexpected(err);
    }
    if (!m->config) {
      RpcError err;
      err.tag = "operation-not-supported";
      err.message = Strf("%s holds state data only", m->name);
      return std::unexpected(err);
    }
    // A module that appears twice in one config uses the same copy, so the second element sees
    // what the first one changed.
    auto it = scratch.find(m->top);
    if (it == scratch.end()) {
      auto copy = std::make_unique<pugi::xml_document>();
      copy->reset(*docs_.find(m->top)->second);
      it = scratch.emplace(std::string(m->top), std::move(copy)).first;
    }
    if (auto r = ApplyEdit(it->second->document_element(), e, default_op, changes); !r)
      return std::unexpected(r.error());
    // Whatever the edit did to the root, the copy has one with an xmlns again before it is edited
    // further or swapped in.
    FixTop(*it->second, *m);
  }
  for (auto& [top, doc] : scratch) docs_[top] = std::move(doc);
  return changes;
}

ConfigTrees Datastore::CopyConfig() const {
  ConfigTrees out;
  // One lock spans the whole loop, so the copies of all modules show the same moment.
  std::shared_lock lock(mu_);
  for (const ModuleDef& m : Modules()) {
    if (!m.config) continue;
    auto copy = std::make_shared<pugi::xml_document>();
    copy->reset(*docs_.find(m.top)->second);
    out.emplace(std::string(m.top), std::move(copy));
  }
  return out;
}

void Datastore::RestoreConfig(const ConfigTrees& trees) {
  // The copies are made before the lock is taken, so others wait only for the pointer moves. The
  // caller's trees stay untouched and can be restored again; modules not in them keep their
  // current content.
  std::map<std::string, Doc, std::less<>> copies;
  for (const auto& [top, doc] : trees) {
    auto copy = std::make_unique<pugi::xml_document>();
    copy->reset(*doc);
    copies.emplace(top, std::move(copy));
  }
  std::unique_lock lock(mu_);
  for (auto& [top, doc] : copies) docs_[top] = std::move(doc);
}

std::string Datastore::ModuleXml(std::string_view module) const {
  const ModuleDef* m = FindModule(module);
  if (!m) return {};
  std::shared_lock lock(mu_);
  std::string out;
  AppendElement(out, docs_.find(m->top)->second->document_element());
  return out;
}

Result<void> Datastore::SetModuleXml(std::string_view module, std::string_view xml) {
  const ModuleDef* m = FindModule(module);
  if (!m) return Fail(MakeError("unknown module %s", module));
  auto doc = std::make_unique<pugi::xml_document>();
  pugi::xml_parse_result pr = doc->load_buffer(xml.data(), xml.size());
  if (!pr)
    return Fail(MakeError("module %s: %s at offset %d", m->name, pr.description(), pr.offset));
  pugi::xml_node top = doc->document_element();
  // Compared without the prefix, so a prefixed top element is accepted here and renamed by
  // Normalize.
  if (LocalName(top.name()) != m->top)
    return Fail(MakeError("module %s: top element is %s, want %s", m->name, top.name(), m->top));
  // Leaves just the first top element in the document, because the parser can accept more nodes
  // beside it.
  for (pugi::xml_node c = doc->first_child(); c;) {
    pugi::xml_node next = c.next_sibling();
    if (c != top) doc->remove_child(c);
    c = next;
  }
  // Must run before FixTop: it strips every attribute, including the root's xmlns, which FixTop
  // then puts back.
  Normalize(top);
  FixTop(*doc, *m);
  std::unique_lock lock(mu_);
  docs_[std::string(m->top)] = std::move(doc);
  return Ok();
}

// Returns the node that holds the entries, not an entry. Without create, a missing container gives
// a null node, which is not an error. With create the tree is changed despite the const, so the
// caller must hold the lock exclusively.
Result<pugi::xml_node> Datastore::Walk(pugi::xml_node top, std::string_view path,
                                       bool create) const {
  auto steps = ParsePath(path);
  if (!steps) return Fail(steps.error());
  pugi::xml_node n = top;
  // Skips the first and last steps: "qos/qosIfQoss/qosIfLrs/qosIfLr" walks through qosIfQoss and
  // returns qosIfLrs. A path of two steps returns top itself.
  for (size_t i = 1; i + 1 < steps->size(); ++i) {
    const Step& s = (*steps)[i];
    pugi::xml_node next;
    for (pugi::xml_node c = n.first_child(); c && !next; c = c.next_sibling())
      if (StepMatches(c, s)) next = c;
    if (!next && !create) return pugi::xml_node();
    if (!next) {
      next = n.append_child(s.name.c_str());
      // The key leaf is written along with the new element, so the next walk with the same
      // selector finds it and does not create a second one.
      if (!s.key.empty()) next.append_child(s.key.c_str()).text().set(s.value.c_str());
    }
    n = next;
  }
  return n;
}

Result<std::vector<Leaves>> Datastore::ReadEntries(std::string_view path) const {
  auto steps = ParsePath(path);
  if (!steps) return Fail(steps.error());
  const ModuleDef* m = FindModule((*steps)[0].name);
  if (!m) return Fail(MakeError("unknown module %s", (*steps)[0].name));
  std::shared_lock lock(mu_);
  auto parent = Walk(docs_.find(m->top)->second->document_element(), path, false);
  if (!parent) return Fail(parent.error());
  std::vector<Leaves> out;
  // A container that does not exist counts as an empty list.
  if (!*parent) return out;
  for (pugi::xml_node e = parent->first_child(); e; e = e.next_sibling()) {
    if (!StepMatches(e, steps->back())) continue;
    Leaves leaves;
    for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling())
      if (c.type() == pugi::node_element) leaves.emplace_back(c.name(), c.text().get());
    out.push_back(std::move(leaves));
  }
  return out;
}

Result<void> Datastore::WriteEntries(std::string_view path, const std::vector<Leaves>& entries) {
  return PutEntries(path, entries, true);
}

Result<void> Datastore::AppendEntries(std::string_view path, const std::vector<Leaves>& entries) {
  return PutEntries(path, entries, false);
}

Result<void> Datastore::PutEntries(std::string_view path, const std::vector<Leaves>& entries,
                                   bool replace) {
  // Names are checked and the text is built before the lock is taken, so a bad name changes
  // nothing and readers are not held up by the string work.
  auto steps = ParsePath(path);
  if (!steps) return Fail(steps.error());
  const ModuleDef* m = FindModule((*steps)[0].name);
  if (!m) return Fail(MakeError("unknown module %s", (*steps)[0].name));
  const Step& entry = steps->back();

  // One XML fragment parsed in one go: far fewer allocations than building
  // node by node, which matters for tables of 100,000 entries.
  size_t size = 0;
  if (!PlainName(entry.name))
    return Fail(MakeError("entries for %s: bad element name \"%s\"", path, entry.name));
  for (const Leaves& leaves : entries) {
    // Two tags take twice the name plus five characters: "<qosIfLr></qosIfLr>" is 2 * 7 + 5 = 19.
    size += 2 * entry.name.size() + 5;
    for (const auto& [name, value] : leaves) {
      if (!PlainName(name))
        return Fail(MakeError("entries for %s: bad element name \"%s\"", path, name));
      size += 2 * name.size() + value.size() + 5;
    }
  }
  std::string xml;
  // The extra sixteenth leaves room for values that grow when escaped.
  xml.reserve(size + size / 16);
  auto tag = [&](std::string_view open, const std::string& name) {
    xml.append(open);
    xml.append(name);
    xml.push_back('>');
  };
  for (const Leaves& leaves : entries) {
    tag("<", entry.name);
    for (const auto& [name, value] : leaves) {
      tag("<", name);
      // Only values are escaped; names go in as they are, which is why PlainName checked them
      // above.
      AppendEscaped(xml, value);
      tag("</", name);
    }
    tag("</", entry.name);
  }

  std::unique_lock lock(mu_);
  auto parent = Walk(docs_.find(m->top)->second->document_element(), path, true);
  if (!parent) return Fail(parent.error());
  if (replace) {
    for (pugi::xml_node c = parent->first_child(); c;) {
      pugi::xml_node next = c.next_sibling();
      // Other children of the container stay. A selector on the last step narrows this to the
      // entries it matches.
      if (StepMatches(c, entry)) parent->remove_child(c);
      c = next;
    }
  }
  // With replace, an empty list is the way to clear the entries: the old ones are gone and there
  // is nothing to parse.
  if (xml.empty()) return Ok();
  pugi::xml_parse_result pr = parent->append_buffer(xml.data(), xml.size());
  if (!pr) return Fail(MakeError("entries for %s: %s", path, pr.description()));
  return Ok();
}

}  // namespace qos::switchsim
