// The simulated switch's datastore: one XML tree per module, held in memory.
//
// Thread-safe: reads share a lock, edits take it alone. An edit-config is
// applied to copies of the modules it touches and swapped in only when every
// part of it succeeded, so a failed edit changes nothing.
#pragma once

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "switch-sim/subtree_filter.h"

namespace qos::switchsim {

// One <rpc-error>.
struct RpcError {
  std::string type = "application";  // transport, rpc, protocol, application
  std::string tag = "operation-failed";
  std::string severity = "error";  // error or warning
  std::string message;
  std::string path;  // error-path, optional
  std::string info;  // the content of error-info as XML text, optional
};

inline RpcError MakeRpcError(std::string type, std::string tag, std::string message) {
  return RpcError{.type = std::move(type), .tag = std::move(tag), .message = std::move(message)};
}

// A list entry as leaf name -> text, in document order.
using Leaves = std::vector<std::pair<std::string, std::string>>;

// Deep copies of the configuration modules' trees, by top element name.
using ConfigTrees = std::map<std::string, std::shared_ptr<const pugi::xml_document>, std::less<>>;

class Datastore {
 public:
  Datastore();  // every module present with an empty top element

  // Appends the content of a <data> reply to out: each visible module reduced
  // by the filter (nullptr = no filter). configOnly hides the state modules
  // (get-config).
  void Read(const std::vector<FilterNode>* filter, bool config_only, std::string& out) const;
  std::string Read(const std::vector<FilterNode>* filter, bool config_only) const;

  // Applies the children of an edit-config <config> element with the given
  // default operation (merge, replace or none). Returns one readable line per
  // changed entry, each starting with the module's top element name
  // ("qos: qosIfLr 100GE1/0/1 cir 3333333").
  std::expected<std::vector<std::string>, RpcError> Edit(pugi::xml_node config,
                                                         std::string_view default_op);

  // Copies of the configuration modules (the state modules left out), and
  // putting such copies in place of them: how a candidate is filled from
  // running, committed to it, and how a confirmed commit is undone.
  ConfigTrees CopyConfig() const;
  void RestoreConfig(const ConfigTrees& trees);

  // Whole module trees as XML text (top element with its xmlns).
  std::string ModuleXml(std::string_view module) const;
  // Replaces a module's tree. The text's top element must be the module's;
  // prefixes are dropped and the module namespace set on the top element.
  Result<void> SetModuleXml(std::string_view module, std::string_view xml);

  // List access by a path of element names from the module's top element to
  // the entry element, e.g. "qos/qosIfQoss/qosIfLrs/qosIfLr" or
  // "acl/aclGroups/aclGroup[aclNumOrName=3000]/aclRuleAdv4s/aclRuleAdv4".
  Result<std::vector<Leaves>> ReadEntries(std::string_view path) const;
  // Replaces every entry at the path (creating the containers on the way).
  Result<void> WriteEntries(std::string_view path, const std::vector<Leaves>& entries);
  // Adds entries at the path without looking for duplicates (bulk loading).
  Result<void> AppendEntries(std::string_view path, const std::vector<Leaves>& entries);

 private:
  using Doc = std::unique_ptr<pugi::xml_document>;
  Result<pugi::xml_node> Walk(pugi::xml_node top, std::string_view path, bool create) const;
  Result<void> PutEntries(std::string_view path, const std::vector<Leaves>& entries, bool replace);

  // Size of the last read, reserved up front for the next one: big replies
  // then grow without being copied over and over.
  mutable std::atomic<size_t> last_read_size_{0};
  mutable std::shared_mutex mu_;
  std::map<std::string, Doc, std::less<>> docs_;  // by module top name; guarded by mu_
};

}  // namespace qos::switchsim
