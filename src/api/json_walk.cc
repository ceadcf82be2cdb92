#include "api/json_walk.h"

#include <sys/mman.h>

#include <cstdint>

namespace qos {
namespace json_walk {

void AdviseHugePages(void* p, size_t bytes) {
  constexpr size_t kHuge = size_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  // Only whole huge pages inside the block: madvise splits the mapping there.
  const size_t lead = (kHuge - reinterpret_cast<uintptr_t>(p) % kHuge) % kHuge;
  const size_t span = (bytes - lead) / kHuge * kHuge;
  if (span > 0) madvise(static_cast<char*>(p) + lead, span, MADV_HUGEPAGE);
}

const char* Walker::Kind(od::json_type t) {
  switch (t) {
    case od::json_type::null:
      return "null";
    case od::json_type::boolean:
      return "bool";
    case od::json_type::string:
      return "string";
    case od::json_type::array:
      return "list";
    case od::json_type::object:
      return "object";
    case od::json_type::number:
      return "number";
  }
  return "value";
}

bool Walker::Key(od::field& f, std::string_view* key) {
  // The raw key ends at its closing quote unless an escape comes first; the
  // text is padded, so the scan stays inside the buffer.
  const char* raw = f.key().raw();
  const char* p = raw;
  while (*p != '"' && *p != '\\') ++p;
  if (*p == '"') {
    *key = std::string_view(raw, static_cast<size_t>(p - raw));
    return true;
  }
  if (f.unescaped_key().get(*key)) return Invalid();
  return true;
}

bool Walker::Null(od::value& v) {
  bool is_null = false;
  if (v.is_null().get(is_null) || !is_null) return Invalid();
  return true;
}

namespace {

// The text of a string value without its quotes when it holds no escape
// (then the first quote is the closing one); false when it holds one. The
// token runs from the opening quote to the next structural character.
// Values are short: one byte loop costs less than two calls to memchr.
bool PlainString(std::string_view token, std::string_view* text) {
  for (size_t i = 1; i < token.size(); ++i) {
    if (token[i] == '\\') return false;
    if (token[i] == '"') {
      *text = token.substr(1, i - 1);
      return true;
    }
  }
  return false;
}

}  // namespace

bool Walker::String(od::value& v, std::string* out) {
  // Most strings hold no escape: taken from the text as they stand, they skip
  // simdjson's copy into its buffer (the text's UTF-8 and control characters
  // were checked when it was indexed).
  std::string_view text;
  if (PlainString(v.raw_json_token(), &text)) {
    if (v.get_raw_json_string().error()) return Invalid();
    out->assign(text);
    return true;
  }
  if (v.get_string().get(text)) return Invalid();
  out->assign(text);
  return true;
}

bool Walker::Number(od::value& v, double* d) {
  const std::string_view token = v.raw_json_token();
  if (v.get_double().get(*d)) return Invalid();
  // "-0" is an integer to the DOM decoder, and so a plain 0.
  if (*d == 0 && std::signbit(*d) &&
      token.substr(0, token.find_first_of(",}] \t\r\n")).find_first_of(".eE") ==
          std::string_view::npos)
    *d = 0;
  return true;
}

bool Walker::Mismatch(od::value& v, od::json_type t, std::string_view want, int depth,
                      std::optional<DataError>& err) {
  err = DataError{Strf("cannot decode JSON %s into %s at ", Kind(t), want), ""};
  return Skip(v, depth);
}

bool Walker::Skip(od::value& v, int depth) {
  od::json_type t;
  if (v.type().get(t)) return Invalid();
  switch (t) {
    case od::json_type::object: {
      if (depth > kMaxJsonDepth) return Stop(Bail::kTooDeep);
      od::object o;
      if (v.get_object().get(o)) return Invalid();
      for (auto member : o) {
        od::field f;
        if (std::move(member).get(f)) return Invalid();
        std::string_view key;
        if (!Key(f, &key) || !Skip(f.value(), depth + 1)) return false;
      }
      return true;
    }
    case od::json_type::array: {
      if (depth > kMaxJsonDepth) return Stop(Bail::kTooDeep);
      od::array a;
      if (v.get_array().get(a)) return Invalid();
      for (auto item : a) {
        od::value e;
        if (std::move(item).get(e)) return Invalid();
        if (!Skip(e, depth + 1)) return false;
      }
      return true;
    }
    case od::json_type::string: {
      // Only an escape needs checking; unescaping would fill the parser's
      // buffer, which is kept, with a long string nobody reads.
      std::string_view s;
      if (PlainString(v.raw_json_token(), &s)) return !v.get_raw_json_string().error() || Invalid();
      return !v.get_string().get(s) || Invalid();
    }
    case od::json_type::number: {
      double d;
      return Number(v, &d);
    }
    case od::json_type::boolean: {
      bool b;
      return !v.get_bool().get(b) || Invalid();
    }
    case od::json_type::null:
      return Null(v);
  }
  return Invalid();
}

}  // namespace json_walk
}  // namespace qos
