// The five device modules the simulated switch serves, and the key leaves of
// the lists inside them.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace qos::switchsim {

struct ModuleDef {
  std::string_view name;  // "huawei-qos"
  std::string_view top;   // top element, "qos"
  std::string_view ns;    // namespace the top element declares
  bool config;            // true: configuration (get-config, edit-config); false: state only
};

// All modules, in the order the datastore keeps them.
std::span<const ModuleDef> Modules();

// Finds a module by its name ("huawei-qos"), its top element ("qos") or its
// namespace. nullptr when unknown.
const ModuleDef* FindModule(std::string_view name_top_or_ns);

// Key leaves of a list entry element ("qosIfLr" -> {"ifName"}); empty for
// containers and leaves. Entries of the same list are told apart by these.
std::span<const std::string_view> ListKeys(std::string_view element);

inline constexpr std::string_view kNetconfBaseNs = "urn:ietf:params:xml:ns:netconf:base:1.0";
inline constexpr std::string_view kCapBase10 = "urn:ietf:params:netconf:base:1.0";
inline constexpr std::string_view kCapBase11 = "urn:ietf:params:netconf:base:1.1";
// The optional capabilities a switch may be told to advertise, and serve.
inline constexpr std::string_view kCapWritableRunning =
    "urn:ietf:params:netconf:capability:writable-running:1.0";
inline constexpr std::string_view kCapCandidate =
    "urn:ietf:params:netconf:capability:candidate:1.0";
inline constexpr std::string_view kCapConfirmedCommit10 =
    "urn:ietf:params:netconf:capability:confirmed-commit:1.0";
inline constexpr std::string_view kCapConfirmedCommit11 =
    "urn:ietf:params:netconf:capability:confirmed-commit:1.1";
inline constexpr std::string_view kCapValidate10 =
    "urn:ietf:params:netconf:capability:validate:1.0";
inline constexpr std::string_view kCapValidate11 =
    "urn:ietf:params:netconf:capability:validate:1.1";

// The capability named by a full URN or by what follows
// "urn:ietf:params:netconf:capability:" ("candidate:1.0"); empty when it is
// none of the above.
std::string_view KnownCapability(std::string_view name);

}  // namespace qos::switchsim
