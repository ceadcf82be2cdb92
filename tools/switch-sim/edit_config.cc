/*
 * Merges an edit tree into a module tree by walking both together, and reports what changed.
 * ApplyEdit checks the default operation and starts an Editor at the document node. Apply handles
 * one edit element, finds its partner in the tree and calls itself for the children, with Build
 * taking over where a create or replace needs a fresh element. Changes are collected per entry
 * through Note and turned into text by Flush, which runs after the whole edit has succeeded; tree
 * changes made before an error are not rolled back.
 */
#include "switch-sim/edit_config.h"

#include <map>
#include <optional>

#include "base/strf.h"
#include "switch-sim/modules.h"
#include "switch-sim/xml_util.h"

namespace qos::switchsim {
namespace {

enum class Op { kMerge, kReplace, kCreate, kDelete, kRemove, kNone };

std::optional<Op> ParseOp(std::string_view s) {
  if (s == "merge") return Op::kMerge;
  if (s == "replace") return Op::kReplace;
  if (s == "create") return Op::kCreate;
  if (s == "delete") return Op::kDelete;
  if (s == "remove") return Op::kRemove;
  if (s == "none") return Op::kNone;
  return std::nullopt;
}

// Gives an empty view for a missing child as well as for an empty one; HasChild tells the two
// apart.
std::string_view ChildText(pugi::xml_node n, std::string_view local) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && LocalName(c.name()) == local) return c.text().get();
  return {};
}

bool HasChild(pugi::xml_node n, std::string_view local) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && LocalName(c.name()) == local) return true;
  return false;
}

class Editor {
 public:
  explicit Editor(std::string_view top_name) : top_name_(top_name) {}

  // Handles the edit element e against the children of parent. An operation on e itself takes the
  // place of the inherited one and passes on to its children, except under create and replace,
  // where Build hands down merge.
  std::expected<void, RpcError> Apply(pugi::xml_node parent, pugi::xml_node e, Op inherited) {
    Op op = inherited;
    for (pugi::xml_attribute a : e.attributes()) {
      std::string_view name = a.name();
      // An operation attribute without a prefix is in no namespace, so it is skipped, as is one
      // whose prefix is bound to another namespace.
      if (LocalName(name) != "operation" || PrefixOf(name).empty()) continue;
      if (LookupNs(e, PrefixOf(name)) != kNetconfBaseNs) continue;
      std::optional<Op> parsed = ParseOp(a.value());
      if (!parsed)
        return std::unexpected(
            MakeRpcError("protocol", "bad-attribute", Strf("unknown operation %s", a.value())));
      op = *parsed;
    }
    std::string local(LocalName(e.name()));
    std::span<const std::string_view> keys = ListKeys(local);
    if (!keys.empty() && !HasChild(e, keys[0]))
      return std::unexpected(MakeRpcError("protocol", "missing-element",
                                          Strf("%s without key leaf %s", local, keys[0])));
    pugi::xml_node existing = Find(parent, e, local, keys);

    switch (op) {
      case Op::kDelete:
      case Op::kRemove:
        if (!existing) {
          if (op == Op::kRemove) return {};
          return std::unexpected(
              MakeRpcError("application", "data-missing",
                           Strf("%s does not exist", Describe(parent, local, e))));
        }
        // Noted before the removal, because the description is read from the entry's key leaves.
        // An element without keys is named on its parent's line instead.
        Note(keys.empty() ? parent : existing)
            .push_back(keys.empty() ? local + " removed" : "removed");
        parent.remove_child(existing);
        return {};
      case Op::kCreate:
        if (existing)
          return std::unexpected(MakeRpcError(
              "application", "data-exists", Strf("%s already exists", Describe(parent, local, e))));
        return Build(parent, pugi::xml_node(), e, local, "added");
      case Op::kReplace:
        return Build(parent, existing, e, local, existing ? "replaced" : "added");
      case Op::kMerge:
      case Op::kNone:
        break;
    }

    if (IsLeaf(e)) {
      if (op == Op::kNone) return {};
      std::string_view text = e.text().get();
      // Equal text counts as no change, so merging the same leaf twice reports nothing the second
      // time.
      if (existing && text == existing.text().get()) return {};
      if (!existing) existing = parent.append_child(local.c_str());
      existing.text().set(std::string(text).c_str());
      if (!IsKeyOf(parent, local)) RecordLeaf(parent, local, text);
      return {};
    }
    bool created = false;
    if (!existing) {
      existing = NewEntry(parent, pugi::xml_node(), e, local);
      created = true;
      // Comes before the children are applied, so that "added" stands ahead of the leaf texts on
      // the entry's line.
      if (!keys.empty() && op != Op::kNone) Note(existing).push_back("added");
    }
    for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      if (auto r = Apply(existing, c, op); !r) return r;
    }
    // Under none, a container is made just to give the children a parent; if they left nothing in
    // it, it goes again.
    if (created && op == Op::kNone && !existing.first_child()) parent.remove_child(existing);
    return {};
  }

  // Lines come out in the order in which the entries were first touched. An entry with the parts
  // "added" and "cir 3333333" gives a line ending in "added cir 3333333".
  void Flush(std::vector<std::string>& changes) {
    for (auto& [desc, parts] : lines_) {
      std::string line = Strf("%s: %s", top_name_, desc);
      for (const std::string& p : parts) line += " " + p;
      changes.push_back(std::move(line));
    }
  }

 private:
  // Builds a fresh copy of e in place of `old` (or at the end of parent).
  std::expected<void, RpcError> Build(pugi::xml_node parent, pugi::xml_node old, pugi::xml_node e,
                                      const std::string& local, const char* word) {
    // The new element goes in before the old one is removed, because the old one marks the place:
    // a replaced entry keeps its position among its siblings.
    pugi::xml_node fresh = NewEntry(parent, old, e, local);
    if (old) parent.remove_child(old);
    if (IsLeaf(e)) {
      fresh.text().set(e.text().get());
      // Unlike in a merge, the old text isn't compared, so replacing a leaf with the same value is
      // still reported.
      if (!IsKeyOf(parent, local)) RecordLeaf(parent, local, e.text().get());
      return {};
    }
    Note(fresh).push_back(word);
    for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      // NewEntry has already copied the key leaves, so merging them again finds equal text and
      // changes nothing.
      if (auto r = Apply(fresh, c, Op::kMerge); !r) return r;
    }
    return {};
  }

  // A new element named local before `before` (or last), holding copies of
  // e's key leaves so that the entry can be named right away.
  pugi::xml_node NewEntry(pugi::xml_node parent, pugi::xml_node before, pugi::xml_node e,
                          const std::string& local) {
    pugi::xml_node n = before ? parent.insert_child_before(local.c_str(), before)
                              : parent.append_child(local.c_str());
    for (std::string_view k : ListKeys(local))
      if (HasChild(e, k))
        n.append_child(std::string(k).c_str()).text().set(std::string(ChildText(e, k)).c_str());
    return n;
  }

  pugi::xml_node Find(pugi::xml_node parent, pugi::xml_node e, std::string_view local,
                      std::span<const std::string_view> keys) {
    for (pugi::xml_node x = parent.first_child(); x; x = x.next_sibling()) {
      if (x.type() != pugi::node_element || LocalName(x.name()) != local) continue;
      bool same = true;
      // Without keys the flag stays true and the first element of that name matches. With keys,
      // the text of each one must be equal.
      for (std::string_view k : keys) same = same && ChildText(x, k) == ChildText(e, k);
      if (same) return x;
    }
    return {};
  }

  bool IsKeyOf(pugi::xml_node parent, std::string_view leaf) {
    for (std::string_view k : ListKeys(LocalName(parent.name())))
      if (k == leaf) return true;
    return false;
  }

  // "aclGroup 3000 aclRuleAdv4 rule_1" for a keyed entry, else the element
  // path below the module's top ("qosIfQoss/qosIfLrs").
  std::string Where(pugi::xml_node n) {
    // Climbs outwards from n and puts each part in front, stopping below the module's top.
    // Containers without keys drop out once a keyed entry is found, so aclGroups is missing from
    // "aclGroup 3000 aclRuleAdv4 rule_1", and a change in a plain container inside an entry is
    // reported under that entry.
    std::string keyed, plain;
    for (; n && n.parent() && n.parent().type() != pugi::node_document; n = n.parent()) {
      std::string_view local = LocalName(n.name());
      plain = plain.empty() ? std::string(local) : std::string(local) + "/" + plain;
      std::span<const std::string_view> keys = ListKeys(local);
      if (keys.empty()) continue;
      std::string part(local);
      for (std::string_view k : keys)
        if (std::string_view v = ChildText(n, k); !v.empty()) part += " " + std::string(v);
      keyed = keyed.empty() ? part : part + " " + keyed;
    }
    if (!keyed.empty()) return keyed;
    return plain.empty() ? std::string(top_name_) : plain;
  }

  // Takes the keys from the edit element, because the entry it names may not exist in the tree.
  std::string Describe(pugi::xml_node parent, const std::string& local, pugi::xml_node e) {
    std::string d = Where(parent) + " " + local;
    for (std::string_view k : ListKeys(local)) d += " " + std::string(ChildText(e, k));
    return d;
  }

  // The reference holds until the next call, which may grow lines_ and move its elements, so
  // callers push to it at once.
  std::vector<std::string>& Note(pugi::xml_node where) {
    std::string desc = Where(where);
    // A new description gets the next position, a known one returns its own: the first entry gets
    // 0, the second 1, and a later change to the first finds 0 again.
    auto [it, fresh] = index_.try_emplace(desc, lines_.size());
    if (fresh) lines_.emplace_back(desc, std::vector<std::string>{});
    return lines_[it->second].second;
  }

  void RecordLeaf(pugi::xml_node parent, std::string_view leaf, std::string_view value) {
    Note(parent).push_back(std::string(leaf) + " " + std::string(value));
  }

  // A copy, since the edit may remove the element this name was read from.
  std::string top_name_;
  std::vector<std::pair<std::string, std::vector<std::string>>> lines_;  // entry -> changes
  std::map<std::string, size_t> index_;  // entry -> position in lines_
};

}  // namespace

std::expected<void, RpcError> ApplyEdit(pugi::xml_node top, pugi::xml_node edit,
                                        std::string_view default_op,
                                        std::vector<std::string>& changes) {
  // A missing default-operation arrives here as an empty string and counts as merge.
  std::optional<Op> op = ParseOp(default_op.empty() ? "merge" : default_op);
  if (!op || *op == Op::kCreate || *op == Op::kDelete || *op == Op::kRemove)
    return std::unexpected(
        MakeRpcError("protocol", "invalid-value", Strf("bad default-operation %s", default_op)));
  Editor ed(LocalName(top.name()));
  // The edit's top element is matched against the module's top element.
  if (auto r = ed.Apply(top.parent(), edit, *op); !r) return r;
  ed.Flush(changes);
  return {};
}

}  // namespace qos::switchsim
