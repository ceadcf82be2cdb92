/*
 * Decodes the YAML configuration into a Config and reports settings that lie out of range.
 * Decoding is driven by the field descriptors of each record: Decode looks up every key of a map,
 * and DecodeValue converts what it finds, calling Decode again for nested records. A wrong type is
 * thrown as a YAML exception and becomes an error result in DecodeConfig. Ranges are a separate
 * step that DecodeConfig does not run, so a caller needs CheckRanges or RangeProblems as well.
 */
#include "config/config.h"

#include <yaml-cpp/yaml.h>

#include <type_traits>

#include "base/commit_mode.h"
#include "base/strf.h"

namespace qos {

namespace {

// Declared ahead because DecodeValue and Decode call each other.
template <class T>
void Decode(const YAML::Node& node, T& out);

template <class T>
void DecodeValue(const YAML::Node& node, T& out) {
  // A null list item still becomes an element, holding that type's defaults.
  if (node.IsNull()) return;  // an explicit null leaves the default
  if constexpr (Record<T>) {
    Decode(node, out);
  } else if constexpr (IsVector<T>::value) {
    if (!node.IsSequence()) throw YAML::TypedBadConversion<T>(node.Mark());
    // A list in the file replaces whatever the member held before; it does not add to it.
    out.clear();
    for (const auto& item : node) {
      typename IsVector<T>::Elem e{};
      DecodeValue(item, e);
      out.push_back(std::move(e));
    }
  } else {
    if (!node.IsScalar()) throw YAML::TypedBadConversion<T>(node.Mark());
    // A quoted scalar is text: "830" is no port and "false" no flag.
    if constexpr (std::is_arithmetic_v<T>) {
      if (node.Tag() == "!") throw YAML::TypedBadConversion<T>(node.Mark());
    }
    out = node.as<T>();
  }
}

template <class T>
void Decode(const YAML::Node& node, T& out) {
  if (!node.IsMap()) throw YAML::TypedBadConversion<T>(node.Mark());
  ForEachField(out, [&](const auto& desc, auto& member) {
    // Looking up a key on a const node inserts nothing; a missing key gives a node that tests
    // false, so the member keeps its default.
    const YAML::Node child = node[std::string(desc.key)];
    if (child) DecodeValue(child, member);
  });
}

using Problems = std::vector<std::string>;

// The maximum itself passes: with a limit of 86400, 86401 is the first value reported. There is no
// lower bound here, since 0 or less is a valid setting.
void AtMost(Problems& out, const std::string& key, int64_t value, int64_t max, const char* unit) {
  if (value > max)
    out.push_back(Strf("%s: %d is out of range (at most %d %s)", key, value, max, unit));
}

}  // namespace

Problems RangeProblems(const NetConfUserConfig& nc) {
  Problems out;
  AtMost(out, "netconfUserConfig.rpcTimeout", nc.rpc_timeout, kMaxRpcTimeoutSeconds, "seconds");
  AtMost(out, "netconfUserConfig.maxMessageBytes", nc.max_message_bytes, kMaxBoundBytes, "bytes");
  AtMost(out, "netconfUserConfig.maxHelloBytes", nc.max_hello_bytes, kMaxBoundBytes, "bytes");
  // An empty mode counts as absent and is accepted without parsing.
  if (!nc.commit_mode.empty() && !ParseCommitMode(nc.commit_mode))
    out.push_back(Strf(
        "netconfUserConfig.commitMode: \"%s\" is not one of running, candidate, confirmed, auto",
        nc.commit_mode));
  AtMost(out, "netconfUserConfig.confirmTimeout", nc.confirm_timeout, kMaxConfirmTimeoutSeconds,
         "seconds");
  return out;
}

Problems RangeProblems(const Task& task, size_t index) {
  Problems out;
  // The index counts from 0, so the second entry is reported as cronTask[1].
  AtMost(out, Strf("cronTask[%d].taskDelay", index), task.task_delay, kMaxTaskSeconds, "seconds");
  AtMost(out, Strf("cronTask[%d].taskTimeout", index), task.task_timeout, kMaxTaskSeconds,
         "seconds");
  return out;
}

Problems RangeProblems(const SwitchQosServer& server) {
  Problems out;
  AtMost(out, "switchQosServer.maxAnswerBytes", server.max_answer_bytes, kMaxBoundBytes, "bytes");
  return out;
}

Problems RangeProblems(const LogSettings& log) {
  Problems out;
  AtMost(out, "log.maxLineBytes", log.max_line_bytes, kMaxBoundBytes, "bytes");
  return out;
}

Problems RangeProblems(const JournalSettings& journal) {
  Problems out;
  AtMost(out, "journal.keepDays", journal.keep_days, 36500, "days");
  return out;
}

Problems RangeProblems(const SafetySettings& safety) {
  Problems out;
  auto fraction = [&](const char* key, double v) {
    // Written as a negated range test so that NaN, for which every comparison is false, is
    // reported too.
    if (!(v >= 0 && v <= 1)) out.push_back(Strf("%s: %v is out of range (0 to 1)", key, v));
  };
  fraction("safety.maxChangeFraction", safety.max_change_fraction);
  fraction("safety.maxRateDrop", safety.max_rate_drop);
  return out;
}

// Checks part by part and stops at the first one with problems; each later assignment runs only
// while the list is empty, so no finding is overwritten.
Result<void> CheckRanges(const Config& cfg) {
  Problems all = RangeProblems(cfg.netconf_user_config);
  for (size_t i = 0; i < cfg.cron_task.size() && all.empty(); ++i)
    all = RangeProblems(cfg.cron_task[i], i);
  if (all.empty()) all = RangeProblems(cfg.switch_qos_server);
  if (all.empty()) all = RangeProblems(cfg.log);
  if (all.empty()) all = RangeProblems(cfg.journal);
  if (all.empty()) all = RangeProblems(cfg.safety);
  if (all.empty()) return Ok();
  return Fail(Error(all.front()));
}

Result<Config> DecodeConfig(const std::string& yaml_text) {
  Config cfg;
  try {
    // Loading sits inside the try block as well, so a syntax error and a wrong type reach the
    // caller the same way.
    YAML::Node root = YAML::Load(yaml_text);
    if (root.IsNull()) return cfg;  // an empty document decodes to nothing
    Decode(root, cfg);
  } catch (const YAML::Exception& e) {
    // The partly filled cfg is dropped, so a caller gets either a fully decoded configuration or
    // an error.
    return Fail(Error(e.what()));
  }
  return cfg;
}

}  // namespace qos
