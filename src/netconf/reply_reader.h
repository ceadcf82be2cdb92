// Reading the content of a <data> reply into records, by their field tables.
//
//   auto lrs = ReadEntries<QosIfLr>(data, {"qosIfQoss", "qosIfLrs", "qosIfLr"});
//
// Rules, the same for every record:
// - The first element of the content, whatever its name or namespace, is the
//   module's top element; anything after it is ignored.
// - The path is walked below the top element by local name (prefixes are not
//   compared); every element at the end of the path is one entry, in document
//   order, through every matching container on the way.
// - Inside an entry each field comes from the child named by its wire key (the
//   last such child wins); other children and attributes are skipped. A key of
//   "" is not read. A key "a>b" on a list of records reads every b inside
//   every a (nested groups, e.g. an ACL group's rules).
// - A missing child leaves text empty, an integer 0 and a flag false. Text is
//   the element's own character data, unchanged. Integers are decimal with
//   blanks around them ignored (blank means 0); flags are true/false/1/0.
//   Anything else fails the read with a strconv-style error such as
//   `strconv.ParseInt: parsing "abc": invalid syntax`.
// - A content without any element fails with an error for which IsNoElement
//   is true; malformed XML fails with "XML syntax error on line %d: %s".
#pragma once

#include <pugixml.hpp>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/fields.h"

namespace qos {

// The cause's text when the content holds no element at all.
inline constexpr std::string_view kNoElementText = "EOF";
bool IsNoElement(const Error& err);

// True when text is empty or only blanks (space, tab, CR, LF).
bool IsBlank(std::string_view text);

namespace reply_detail {

// Parses data into doc and returns its first element.
Result<pugi::xml_node> ParseTop(pugi::xml_document& doc, std::string_view data);

std::string_view LocalName(const pugi::xml_node& n);

// The element's own character data (not that of its child elements).
void ReadText(const pugi::xml_node& n, std::string& out);
MaybeError ParseInt(const pugi::xml_node& n, int64_t& out);
MaybeError ParseBool(const pugi::xml_node& n, bool& out);

// Calls f(element) for every element below `from` along path, in order.
template <class F>
void Walk(const pugi::xml_node& from, std::span<const std::string_view> path, F& f) {
  if (path.empty()) {
    f(from);
    return;
  }
  for (pugi::xml_node c = from.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == path.front()) Walk(c, path.subspan(1), f);
  }
}

// A wire key split at '>': the first step and the steps below it.
struct KeyPath {
  std::string_view first;
  std::vector<std::string_view> rest;
};
KeyPath SplitKey(std::string_view key);

template <Record T>
MaybeError ReadEntry(const pugi::xml_node& n, T& out);

template <class M>
MaybeError ReadValue(const pugi::xml_node& n, M& out) {
  if constexpr (std::is_same_v<M, std::string>) {
    ReadText(n, out);
    return std::nullopt;
  } else if constexpr (std::is_same_v<M, bool>) {
    return ParseBool(n, out);
  } else if constexpr (std::is_same_v<M, int64_t>) {
    return ParseInt(n, out);
  } else if constexpr (IsVector<M>::value) {
    return ReadEntry(n, out.emplace_back());
  } else {
    static_assert(Record<M>, "reply reader: unsupported field type");
    return ReadEntry(n, out);
  }
}

template <Record T>
const auto& KeyPaths() {
  static const auto paths = std::apply(
      [](const auto&... d) { return std::array<KeyPath, sizeof...(d)>{SplitKey(d.key)...}; }, T::fields());
  return paths;
}

template <Record T>
MaybeError ReadEntry(const pugi::xml_node& n, T& out) {
  const auto& paths = KeyPaths<T>();
  MaybeError err;
  for (pugi::xml_node c = n.first_child(); c && !err; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view name = LocalName(c);
    size_t i = 0;
    ForEachField(out, [&](const auto&, auto& member) {
      const KeyPath& kp = paths[i++];
      if (err || kp.first.empty() || kp.first != name) return;
      auto read = [&](const pugi::xml_node& e) {
        if (!err) err = ReadValue(e, member);
      };
      Walk(c, kp.rest, read);
    });
  }
  return err;
}

}  // namespace reply_detail

// Reads every entry at path (local names below the top element) into records.
template <Record T>
Result<std::vector<T>> ReadEntries(std::string_view data, std::initializer_list<std::string_view> path) {
  pugi::xml_document doc;
  auto top = reply_detail::ParseTop(doc, data);
  if (!top) return Fail(top.error());
  std::vector<T> out;
  MaybeError err;
  auto read = [&](const pugi::xml_node& e) {
    if (!err) err = reply_detail::ReadEntry(e, out.emplace_back());
  };
  reply_detail::Walk(*top, std::span(path.begin(), path.size()), read);
  if (err) return Fail(*err);
  return out;
}

}  // namespace qos
