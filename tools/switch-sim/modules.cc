/*
 * Looks up modules, capabilities and list keys by linear search through small constant tables,
 * handing back pointers and views into static storage, or nullptr or an empty result when nothing
 * matches.
 */
#include "switch-sim/modules.h"

#include <array>

#include "netconf/namespaces.h"

namespace qos::switchsim {
namespace {

constexpr std::array<ModuleDef, 5> kModules{{
    {"huawei-system", "system", kNsSystem, false},
    {"huawei-qos", "qos", kNsQos, true},
    {"huawei-arp", "arp", kNsArp, false},
    {"huawei-mac", "mac", kNsMac, false},
    {"huawei-acl", "acl", kNsAcl, true},
}};

struct KeyDef {
  std::string_view element;
  std::array<std::string_view, 2> keys;
  // How many slots of keys are in use. A one-key list such as qosIfLr leaves the second slot
  // empty, and count keeps that slot out of the span ListKeys returns.
  size_t count;
};

constexpr std::array<KeyDef, 9> kKeys{{
    {"qosIfLr", {"ifName"}, 1},
    {"qosIfTrustUp", {"ifName"}, 1},
    {"qosGlobalPolicyApply", {"policyName", "direction"}, 2},
    {"aclGroup", {"aclNumOrName"}, 1},
    {"aclGroup6", {"aclNumOrName"}, 1},
    {"aclRuleAdv4", {"aclRuleName"}, 1},
    {"aclRuleAdv6", {"aclRuleName"}, 1},
    {"arpTable", {"ipAddr", "vrfName"}, 2},
    {"vlanFdbDynamic", {"macAddress", "vlanId"}, 2},
}};

}  // namespace

std::span<const ModuleDef> Modules() { return kModules; }

const ModuleDef* FindModule(std::string_view s) {
  for (const ModuleDef& m : kModules)
    if (m.name == s || m.top == s || m.ns == s) return &m;
  return nullptr;
}

std::string_view KnownCapability(std::string_view name) {
  constexpr std::string_view kPrefix = "urn:ietf:params:netconf:capability:";
  for (std::string_view cap : {kCapWritableRunning, kCapCandidate, kCapConfirmedCommit10,
                               kCapConfirmedCommit11, kCapValidate10, kCapValidate11}) {
    // Each cap starts with kPrefix, so "candidate:1.0" matches as well as the full URN. The
    // returned view is of the constant, not of the argument, so it stays valid when name was a
    // temporary.
    if (name == cap || name == cap.substr(kPrefix.size())) return cap;
  }
  return {};
}

std::span<const std::string_view> ListKeys(std::string_view element) {
  for (const KeyDef& k : kKeys)
    if (k.element == element) return std::span(k.keys.data(), k.count);
  return {};
}

}  // namespace qos::switchsim
