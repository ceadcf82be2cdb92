// Reading the content of a <data> reply into records, by their field tables.
//
//   auto lrs = ReadEntries<QosIfLr>(data, {"qosIfQoss", "qosIfLrs", "qosIfLr"});
//
// Rules, the same for every record:
// - The first element of the content, whatever its name or namespace, is the
//   module's top element; anything after it is ignored. An empty path makes
//   the top element itself the one entry.
// - The path is walked below the top element by local name (prefixes are not
//   compared); every element at the end of the path is one entry, in document
//   order, through every matching container on the way.
// - Inside an entry each field comes from the child named by its wire key (the
//   last such child wins); other children and attributes are skipped. A key of
//   "" is not read. A key "a>b" on a list of records reads every b inside
//   every a (nested groups, e.g. an ACL group's rules); a record member reads
//   the child as a nested entry. One field per child name.
// - A missing child leaves text empty, an integer 0 and a flag false. Text is
//   the element's own character data (entities decoded, line ends normalised
//   as XML requires), otherwise unchanged. Integers are decimal with blanks
//   around them ignored (blank means 0); flags are true/false/1/0. Anything
//   else fails the read with a strconv-style error such as
//   `strconv.ParseInt: parsing "abc": invalid syntax`.
// - A content without any element fails with an error for which IsNoElement
//   is true; malformed XML fails with "XML syntax error on line %d: %s".
//
// The content is scanned once, without building a tree, and records are
// filled as their elements go by: a table of 100,000 entries costs one pass.
// An EntriesReader given to a session's call reads them in the pass that
// scans the reply (xml_scan.h), by the same rules and with the same errors.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "netconf/xml_scan.h"
#include "netconf/xml_scanner.h"

namespace qos {

// The cause's text when the content holds no element at all.
inline constexpr std::string_view kNoElementText = "EOF";
bool IsNoElement(const Error& err);

// True when text is empty or only blanks (space, tab, CR, LF).
bool IsBlank(std::string_view text);

namespace reply_detail {

using Scanner = XmlScanner;

Result<void> ParseInt(std::string_view text, int64_t& out);
Result<void> ParseBool(std::string_view text, bool& out);

// Element names are short: a byte loop costs less than a call to memcmp,
// and a record's names are compared with every child's.
inline bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Walks the rest of the element just started along path; f(s) reads each
// element at its end through that element's end tag.
template <class F>
Result<void> WalkPath(Scanner& s, std::span<const std::string_view> path, F& f) {
  return ForEachChild(s, [&](std::string_view child) -> Result<void> {
    if (!SameName(LocalName(child), path.front())) return SkipElement(s);
    if (path.size() == 1) return f(s);
    return WalkPath(s, path.subspan(1), f);
  });
}

// A wire key split at '>': the first step and the steps below it.
struct KeyPath {
  std::string_view first;
  std::vector<std::string_view> rest;
};
KeyPath SplitKey(std::string_view key);

template <Record T>
const auto& KeyPaths() {
  static const auto kPaths = std::apply(
      [](const auto&... d) { return std::array<KeyPath, sizeof...(d)>{SplitKey(d.key)...}; },
      T::fields());
  return kPaths;
}

template <Record T>
Result<void> ReadEntry(Scanner& s, T& out);

template <class M>
Result<void> ReadValue(Scanner& s, M& out) {
  if constexpr (std::is_same_v<M, std::string>) {
    return ReadOwnText(s, out);
  } else if constexpr (std::is_same_v<M, bool> || std::is_same_v<M, int64_t>) {
    std::string text;
    if (auto done = ReadOwnText(s, text); !done) return done;
    if constexpr (std::is_same_v<M, bool>)
      return ParseBool(text, out);
    else
      return ParseInt(text, out);
  } else if constexpr (IsVector<M>::value) {
    return ReadEntry(s, out.emplace_back());
  } else {
    static_assert(Record<M>, "reply reader: unsupported field type");
    return ReadEntry(s, out);
  }
}

template <Record T>
Result<void> ReadEntry(Scanner& s, T& out) {
  const auto& paths = KeyPaths<T>();
  return ForEachChild(s, [&](std::string_view child) -> Result<void> {
    const std::string_view local = LocalName(child);
    Result<void> read;
    bool taken = false;
    size_t i = 0;
    ForEachField(out, [&](const auto&, auto& member) {
      const KeyPath& kp = paths[i++];
      if (taken || kp.first.empty() || !SameName(kp.first, local)) return;
      taken = true;
      if (kp.rest.empty()) {
        read = ReadValue(s, member);
      } else {
        auto value = [&](Scanner& sc) { return ReadValue(sc, member); };
        read = WalkPath(s, kp.rest, value);
      }
    });
    if (!taken) return SkipElement(s);
    return read;
  });
}

// Finds the top element; kNoElementText when there is none.
Result<std::string_view> OpenTop(Scanner& s);

// A capacity hint for a big table: how often "<name>" or "<name " occurs in
// data (prefixed names are not counted), 0 for contents under 64 KiB. Growing
// a vector of 100,000 records by doubling copies them and touches fresh pages
// again and again; one reservation does neither.
size_t EntryCountHint(std::string_view data, std::string_view name);

// The entries at path of the top element whose kStart s has just read, read
// through its end tag; `text` (from the top element on) sizes the table.
template <Record T>
Result<std::vector<T>> ReadTop(Scanner& s, std::string_view text,
                               std::span<const std::string_view> path) {
  std::vector<T> out;
  if (!path.empty()) out.reserve(EntryCountHint(text, path.back()));
  auto read = [&](Scanner& sc) { return ReadEntry(sc, out.emplace_back()); };
  Result<void> walked = path.empty() ? read(s) : WalkPath(s, path, read);
  if (!walked) return Fail(walked.error());
  return out;
}

}  // namespace reply_detail

// Reads every entry at path (local names below the top element) into records.
template <Record T>
Result<std::vector<T>> ReadEntries(std::string_view data, std::span<const std::string_view> path) {
  reply_detail::Scanner s(data);
  auto top = reply_detail::OpenTop(s);
  if (!top) return Fail(top.error());
  return reply_detail::ReadTop<T>(s, data, path);
}
template <Record T>
Result<std::vector<T>> ReadEntries(std::string_view data,
                                   std::initializer_list<std::string_view> path) {
  return ReadEntries<T>(data, std::span(path.begin(), path.size()));
}

// ReadEntries for a session's call (NetconfSession::Call with a reader): the
// content of the reply's <data> is read as the session scans the reply, on
// its reader thread, and the caller takes the entries once the call has
// returned. One pass over the reply where the content's text and then
// ReadEntries would take two.
template <Record T>
class EntriesReader final : public DataReader {
 public:
  explicit EntriesReader(std::span<const std::string_view> path)
      : path_(path.begin(), path.end()) {}

  void ReadTop(XmlScanner& s, std::string_view rest) override {
    read_ = reply_detail::ReadTop<T>(s, rest, path_);
  }
  // Whether it reads the entries at path.
  bool Reads(std::span<const std::string_view> path) const {
    return std::equal(path.begin(), path.end(), path_.begin(), path_.end());
  }
  // What it read of the reply the call returned, once; nullopt when it read
  // none of it (a data without an element; a reply without a message-id
  // that the session had meant for another call): ReadEntries of the
  // content then gives the same.
  std::optional<Result<std::vector<T>>> Take() { return std::exchange(read_, std::nullopt); }

 private:
  const std::vector<std::string_view> path_;
  std::optional<Result<std::vector<T>>> read_;
};

}  // namespace qos
