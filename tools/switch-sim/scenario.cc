/*
 * Turns YAML text into a Scenario, and a Scenario into running switches. LoadScenario reads a file
 * and hands its text to ParseScenario, whose helpers check each node and throw Bad with the line
 * concerned; ParseScenario catches that and the YAML library's own exceptions, so callers get a
 * Result. StartScenario starts the fleet with a callback that finds each switch's part by address
 * and has Populate fill it. Parsing touches no switch: list entries, module XML and dirty
 * candidates are applied in Populate, and can still fail there.
 */
#include "switch-sim/scenario.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <fstream>
#include <pugixml.hpp>
#include <set>
#include <sstream>

#include "base/strf.h"
#include "switch-sim/tables.h"

namespace qos::switchsim {
namespace {

// Leaves, in order, with the values the agent's own ACL writes use; a
// compact ACL rule only needs what differs.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kRule4Defaults{{
    {"aclRuleName", ""},
    {"aclRuleID", ""},
    {"aclAction", "permit"},
    {"aclLogFlag", "false"},
    {"aclProtocol", "0"},
    {"aclSourceIp", ""},
    {"aclSrcWild", "0.0.0.0"},
    {"aclDestIp", "0.0.0.0"},
    {"aclDestWild", "255.255.255.255"},
    {"vrfName", "_public_"},
    {"aclTtlExpired", "false"},
    {"aclProtocolZero", "false"},
}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kRule6Defaults{{
    {"aclRuleName", ""},
    {"aclRuleID", ""},
    {"aclAction", "permit"},
    {"aclLogFlag", "false"},
    {"aclProtocol", "0"},
    {"aclSourceIp", ""},
    {"aclSrcWild", "128"},
    {"vrfName", "_public_"},
    {"aclSrcMaskMode", "PositiveLength"},
    {"aclDestMaskMode", "PositiveLength"},
    {"aclHoPort", "false"},
}};

// Thrown inside this file only, turned into an Error at the edge.
struct Bad {
  std::string text;
};

// The YAML mark counts lines from 0; adding 1 gives the number an editor shows.
std::string Where(const YAML::Node& n) { return Strf("line %d", n.Mark().line + 1); }

// A null node, such as a key with nothing after its colon, is not a scalar and is refused here. A
// caller that allows one has to test IsNull first, as productVer does.
std::string Scalar(const YAML::Node& n, std::string_view what) {
  if (!n.IsScalar()) throw Bad{Strf("%s: %s must be a single value", Where(n), what)};
  return n.as<std::string>();
}

int64_t Number(const YAML::Node& n, std::string_view what) {
  std::string s = Scalar(n, what);
  try {
    size_t used = 0;
    int64_t v = std::stoll(s, &used);
    // stoll stops at the first character it cannot use: "12x" gives 12 with used at 2 against a
    // size of 3, so it is refused, as is "-5" for its sign. What stoll throws for text without
    // digits or beyond 64 bits is swallowed, so those cases end in the same message below.
    if (used == s.size() && v >= 0) return v;
  } catch (const std::exception&) {
  }
  throw Bad{Strf("%s: %s must be a whole number, not %s", Where(n), what, s)};
}

// Compares the text itself instead of converting with as<bool>, so other YAML spellings such as
// yes or on are refused.
bool Flag(const YAML::Node& n, std::string_view what) {
  std::string s = Scalar(n, what);
  if (s == "true") return true;
  if (s == "false") return false;
  throw Bad{Strf("%s: %s must be true or false, not %s", Where(n), what, s)};
}

// A map of leaf name -> text, in file order.
Leaves LeafMap(const YAML::Node& n, std::string_view what) {
  if (!n.IsMap())
    throw Bad{Strf("%s: each %s entry must be a map of leaf names to values", Where(n), what)};
  Leaves out;
  // Pairs are appended, not keyed, which keeps their order. Scalar refuses a value that is itself
  // a map or a list.
  for (const auto& kv : n)
    out.emplace_back(kv.first.as<std::string>(), Scalar(kv.second, kv.first.as<std::string>()));
  return out;
}

std::vector<Leaves> LeafList(const YAML::Node& n, std::string_view what) {
  if (!n.IsSequence()) throw Bad{Strf("%s: %s must be a list", Where(n), what)};
  std::vector<Leaves> out;
  for (const auto& e : n) out.push_back(LeafMap(e, what));
  return out;
}

// Gives the default leaves in table order, with given values in place of the defaults, then the
// given leaves the table does not have. With n = 2 and only aclAction "deny" given, the result
// starts rule_2, 2, deny and goes on with the plain defaults. The name and ID both come from n, so
// giving one does not change the other.
template <size_t N>
Leaves WithDefaults(Leaves given,
                    const std::array<std::pair<std::string_view, std::string_view>, N>& defaults,
                    size_t n) {
  Leaves out;
  for (const auto& [leaf, def] : defaults) {
    std::string value(def);
    if (leaf == "aclRuleName") value = Strf("rule_%d", n);
    if (leaf == "aclRuleID") value = std::to_string(n);
    for (auto it = given.begin(); it != given.end(); ++it) {
      if (it->first != leaf) continue;
      value = it->second;
      // Removing the used leaf means that given holds only the unplaced ones when they are
      // appended below. The erase invalidates the iterator, so the loop has to end right here.
      given.erase(it);
      break;
    }
    out.emplace_back(std::string(leaf), value);
  }
  out.insert(out.end(), given.begin(), given.end());
  return out;
}

// aclRules4/aclRules6: entries grouped into their ACL by "group" (default 3000).
template <size_t N>
void AclLists(const YAML::Node& n, bool v6,
              const std::array<std::pair<std::string_view, std::string_view>, N>& defaults,
              SwitchScenario& sc) {
  // A vector searched by path, so the ACLs reach sc.lists in the order in which they first appear.
  std::vector<std::pair<std::string, std::vector<Leaves>>> groups;
  for (Leaves leaves : LeafList(n, v6 ? "aclRules6" : "aclRules4")) {
    std::string group = "3000";
    // "group" only selects the ACL and is no leaf of the rule, so it is taken out before the
    // defaults are merged. If it is given twice, the last one counts.
    std::erase_if(leaves, [&](const auto& l) {
      return l.first == "group" ? (group = l.second, true) : false;
    });
    std::string path = v6 ? AclRules6Path(group) : AclRules4Path(group);
    auto it = std::ranges::find_if(groups, [&](const auto& g) { return g.first == path; });
    // Inserting can move the vector's storage, so the iterator is taken anew from insert's result.
    if (it == groups.end()) it = groups.insert(groups.end(), {path, {}});
    // Numbering runs per ACL, not over the whole list: entries for groups 3000, 3001, 3000 get 1,
    // 1, 2, so the third becomes rule_2 unless it names itself.
    it->second.push_back(WithDefaults(std::move(leaves), defaults, it->second.size() + 1));
  }
  for (auto& g : groups) sc.lists.push_back(std::move(g));
}

// Keys may come in any order and are not checked against the kind: a "size" on a delay fault is
// accepted and stored. Fields without a key keep the defaults of Fault.
Fault ParseFault(const YAML::Node& n) {
  if (!n.IsMap()) throw Bad{Strf("%s: a fault must be a map", Where(n))};
  Fault f;
  bool kind_seen = false;
  for (const auto& kv : n) {
    std::string key = kv.first.as<std::string>();
    const YAML::Node& v = kv.second;
    if (key == "kind") {
      auto k = ParseFaultKind(Scalar(v, key));
      if (!k) throw Bad{Strf("%s: unknown fault kind %s", Where(v), Scalar(v, key))};
      f.kind = *k;
      kind_seen = true;
    } else if (key == "operations") {
      if (!v.IsSequence()) throw Bad{Strf("%s: operations must be a list", Where(v))};
      for (const auto& op : v) f.operations.push_back(Scalar(op, key));
    } else if (key == "module") {
      f.module = Scalar(v, key);
      if (!FindModule(f.module)) throw Bad{Strf("%s: unknown module %s", Where(v), f.module)};
    } else if (key == "severity") {
      f.error.severity = Scalar(v, key);
    } else if (key == "type") {
      f.error.type = Scalar(v, key);
    } else if (key == "tag") {
      f.error.tag = Scalar(v, key);
    } else if (key == "message") {
      f.error.message = Scalar(v, key);
    } else if (key == "path") {
      f.error.path = Scalar(v, key);
    } else if (key == "ms") {
      f.delay = std::chrono::milliseconds(Number(v, key));
    } else if (key == "times") {
      f.times = static_cast<int>(Number(v, key));
    } else if (key == "size") {
      f.size = static_cast<uint64_t>(Number(v, key));
    } else if (key == "depth") {
      f.depth = static_cast<size_t>(Number(v, key));
    } else if (key == "holder") {
      f.holder = static_cast<uint32_t>(Number(v, key));
    } else if (key == "config") {
      f.config = Scalar(v, key);
      // Parsed only to report bad XML with its line; the document is thrown away and f.config
      // keeps the unwrapped text. The wrapper puts one root around several module elements, and
      // around none when the text is empty.
      pugi::xml_document doc;
      const std::string wrapped = "<config>" + f.config + "</config>";
      if (!doc.load_buffer(wrapped.data(), wrapped.size()))
        throw Bad{Strf("%s: config is not XML: %s", Where(v), f.config)};
    } else {
      throw Bad{Strf("%s: unknown fault key %s", Where(kv.first), key)};
    }
  }
  // Fault starts out as kRpcError, so without this check an entry lacking a kind would pass as an
  // rpc-error.
  if (!kind_seen) throw Bad{Strf("%s: a fault needs a kind", Where(n))};
  return f;
}

SwitchScenario ParseSwitch(const YAML::Node& n) {
  if (!n.IsMap()) throw Bad{Strf("%s: a switch must be a map", Where(n))};
  SwitchScenario sc;
  SwitchConfig& c = sc.config;
  for (const auto& kv : n) {
    std::string key = kv.first.as<std::string>();
    const YAML::Node& v = kv.second;
    if (key == "address")
      c.address = Scalar(v, key);
    else if (key == "user")
      c.user = Scalar(v, key);
    else if (key == "password")
      c.password = Scalar(v, key);
    else if (key == "productVer")
      c.product_ver = v.IsNull() ? "" : Scalar(v, key);
    else if (key == "base10Only")
      c.base10_only = Flag(v, key);
    else if (key == "chunkSize")
      c.chunk_size = static_cast<size_t>(Number(v, key));
    else if (key == "capabilities") {
      if (!v.IsSequence()) throw Bad{Strf("%s: capabilities must be a list", Where(v))};
      for (const auto& name : v) {
        // The string from Scalar is gone after this statement. The view in cap outlives it because
        // KnownCapability returns its own constant.
        std::string_view cap = KnownCapability(Scalar(name, key));
        if (cap.empty())
          throw Bad{Strf("%s: unknown capability %s", Where(name), Scalar(name, key))};
        c.capabilities.emplace_back(cap);
      }
    } else if (key == "rateLimits")
      sc.lists.emplace_back(kRateLimitsPath, LeafList(v, key));
    else if (key == "dsTrusts")
      sc.lists.emplace_back(kDsTrustsPath, LeafList(v, key));
    else if (key == "globalPolicies")
      sc.lists.emplace_back(kGlobalPoliciesPath, LeafList(v, key));
    else if (key == "arp")
      sc.lists.emplace_back(kArpPath, LeafList(v, key));
    else if (key == "mac")
      sc.lists.emplace_back(kMacPath, LeafList(v, key));
    else if (key == "aclRules4")
      AclLists(v, false, kRule4Defaults, sc);
    else if (key == "aclRules6")
      AclLists(v, true, kRule6Defaults, sc);
    else if (key == "lists") {
      // Entries are taken as written: unlike aclRules4 and aclRules6, no defaults are filled in.
      // The path is not checked here; an error about it can only come from AppendEntries in
      // Populate.
      if (!v.IsMap()) throw Bad{Strf("%s: lists must map datastore paths to entries", Where(v))};
      for (const auto& p : v)
        sc.lists.emplace_back(p.first.as<std::string>(), LeafList(p.second, "lists"));
    } else if (key == "xml") {
      if (!v.IsMap()) throw Bad{Strf("%s: xml must map module names to XML text", Where(v))};
      for (const auto& m : v) {
        std::string module = m.first.as<std::string>();
        if (!FindModule(module)) throw Bad{Strf("%s: unknown module %s", Where(m.first), module)};
        sc.module_xml.emplace_back(module, Scalar(m.second, module));
      }
    } else if (key == "generate") {
      if (!v.IsMap()) throw Bad{Strf("%s: generate must be a map", Where(v))};
      for (const auto& g : v) {
        std::string what = g.first.as<std::string>();
        if (what == "arp")
          sc.generate_arp = static_cast<size_t>(Number(g.second, what));
        else if (what == "mac")
          sc.generate_mac = static_cast<size_t>(Number(g.second, what));
        else
          throw Bad{Strf("%s: generate knows arp and mac, not %s", Where(g.first), what)};
      }
    } else if (key == "faults") {
      if (!v.IsSequence()) throw Bad{Strf("%s: faults must be a list", Where(v))};
      for (const auto& f : v) sc.faults.push_back(ParseFault(f));
    } else {
      throw Bad{Strf("%s: unknown switch key %s", Where(kv.first), key)};
    }
  }
  return sc;
}

}  // namespace

Result<Scenario> ParseScenario(const std::string& text) {
  try {
    YAML::Node root = YAML::Load(text);
    // Empty text loads as a null node, so it is refused here too.
    if (!root.IsMap()) return Fail(Error("a scenario must be a map"));
    Scenario sc;
    for (const auto& kv : root) {
      std::string key = kv.first.as<std::string>();
      if (key == "port")
        sc.port = static_cast<int>(Number(kv.second, key));
      else if (key == "hostKeyFile")
        sc.host_key_file = Scalar(kv.second, key);
      else if (key == "knownHostsFile")
        sc.known_hosts_file = Scalar(kv.second, key);
      else if (key == "switches") {
        if (!kv.second.IsSequence())
          throw Bad{Strf("%s: switches must be a list", Where(kv.second))};
        for (const auto& s : kv.second) sc.switches.push_back(ParseSwitch(s));
      } else {
        throw Bad{Strf("%s: unknown key %s", Where(kv.first), key)};
      }
    }
    if (sc.switches.empty()) return Fail(Error("a scenario needs at least one switch"));
    return sc;
  } catch (const Bad& b) {
    return Fail(Error(b.text));
  } catch (const YAML::Exception& e) {
    // Reached for bad syntax in Load, and for a map key that is not plain text, where
    // as<std::string> throws.
    return Fail(MakeError("yaml: %s", e.what()));
  }
}

Result<Scenario> LoadScenario(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(MakeError("cannot read scenario %s", path));
  std::stringstream text;
  text << in.rdbuf();
  auto sc = ParseScenario(text.str());
  // Parse errors carry at most a line number, so the path is added here.
  if (!sc) return Fail(MakeError("scenario %s: %w", path, sc.error()));
  return sc;
}

// Stops at the first failure and returns it; whatever was loaded before that stays in the switch.
Result<void> Populate(Switch& sw, const SwitchScenario& sc) {
  Datastore& ds = sw.datastore();
  for (const auto& [module, xml] : sc.module_xml)
    if (auto r = ds.SetModuleXml(module, xml); !r) return r;
  for (const auto& [path, entries] : sc.lists)
    if (auto r = ds.AppendEntries(path, entries); !r) return r;
  if (sc.generate_arp) GenerateArp(ds, sc.generate_arp);
  if (sc.generate_mac) GenerateMac(ds, sc.generate_mac);
  for (const Fault& f : sc.faults) {
    // A dirty candidate is a state to set up once, not something to match against later messages,
    // so it goes to the transactions and is not added as a fault. This runs after the lists and
    // generated entries are in the datastore.
    if (f.kind != FaultKind::kDirtyCandidate) {
      sw.AddFault(f);
    } else if (auto r = sw.Transactions().LeaveCandidateDirty(f.config); !r) {
      return r;
    }
  }
  return Ok();
}

Result<std::unique_ptr<SwitchSim>> StartScenario(const Scenario& sc, FleetOptions opts) {
  // The caller's options win: the scenario's port and host key file are used only where opts holds
  // 0 or an empty string.
  if (opts.port == 0) opts.port = sc.port;
  if (opts.host_key_file.empty()) opts.host_key_file = sc.host_key_file;
  std::vector<SwitchConfig> configs;
  for (const SwitchScenario& s : sc.switches) configs.push_back(s.config);
  // The callback holds sc by reference, so sc has to live for as long as the callback can be
  // called. Of two entries with the same address the first is used for both, and a switch without
  // a matching entry is left as it is.
  auto sim = SwitchSim::Start(configs, std::move(opts), [&](Switch& sw) {
    for (const SwitchScenario& s : sc.switches)
      if (s.config.address == sw.address()) return Populate(sw, s);
    return Ok();
  });
  if (!sim) return sim;
  // The started fleet writes this file itself, so it has to come after Start. If writing fails,
  // sim is destroyed on return and the caller gets the error instead of a fleet.
  if (!sc.known_hosts_file.empty())
    if (auto r = (*sim)->WriteKnownHosts(sc.known_hosts_file); !r) return Fail(r.error());
  return sim;
}

}  // namespace qos::switchsim
