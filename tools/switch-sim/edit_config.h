// edit-config applied to one module tree: merge, replace, create, delete,
// remove and none, per element through the base-namespace "operation"
// attribute. List entries are matched by their key leaves (modules.h).
#pragma once

#include <expected>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "switch-sim/datastore.h"

namespace qos::switchsim {

// Applies the edit element `edit` (a module's top element from <config>) to
// the module tree `top` with the default operation "merge", "replace" or
// "none". Appends one line per changed entry to `changes`. On error the tree
// may be half-changed: callers edit a copy.
std::expected<void, RpcError> ApplyEdit(pugi::xml_node top, pugi::xml_node edit,
                                        std::string_view default_op,
                                        std::vector<std::string>& changes);

}  // namespace qos::switchsim
