/*
 * Fills a Config from YAML by walking each record's field list: Decode looks up the keys in a map,
 * and DecodeValue converts a child or calls Decode again for a nested record. A mismatch throws,
 * and DecodeConfig turns that into an error, so a half-filled Config is not returned.
 */
#include "config/config.h"

#include <yaml-cpp/yaml.h>

#include <type_traits>

namespace qos {

namespace {

template <class T>
void Decode(const YAML::Node& node, T& out);

template <class T>
void DecodeValue(const YAML::Node& node, T& out) {
  if (node.IsNull()) return;  // an explicit null leaves the default
  if constexpr (Record<T>) {
    Decode(node, out);
  } else if constexpr (IsVector<T>::value) {
    if (!node.IsSequence()) throw YAML::TypedBadConversion<T>(node.Mark());
    // A list in the file replaces any default. A null item still adds a default element, so
    // indexes match the file.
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
    // On a const node a missing key inserts nothing and yields an undefined node, which tests
    // false and leaves the default.
    const YAML::Node child = node[std::string(desc.key)];
    if (child) DecodeValue(child, member);
  });
}

}  // namespace

Result<Config> DecodeConfig(const std::string& yaml_text) {
  Config cfg;
  try {
    YAML::Node root = YAML::Load(yaml_text);
    if (root.IsNull()) return cfg;  // an empty document decodes to nothing
    Decode(root, cfg);
  } catch (const YAML::Exception& e) {
    return Fail(Error(e.what()));
  }
  return cfg;
}

}  // namespace qos
