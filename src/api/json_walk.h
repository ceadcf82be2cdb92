// One forward walk over JSON text with simdjson's On-Demand API, filling
// field-table records (base/fields.h) as it goes: no DOM, no copy of the text.
//
// The rules are DecodeJson's (api/json_codec.h) and so are the error texts.
// Every value is visited, unknown members included, so a walk that ends
// without a Bail has checked the whole text. Where the DOM decoder would stop
// at its first error, the walk keeps the error that decoder would have met
// first (fields in declaration order, list elements and map keys in order)
// and still checks the rest of the text. It gives up (Bail) where the two
// could disagree: text simdjson refuses, a key given twice in one object
// (the DOM keeps the last: a second walk can do the same) and nesting deeper
// than kMaxJsonDepth.
#pragma once

#include <simdjson.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "api/json_codec.h"
#include "base/fields.h"
#include "base/strf.h"

namespace qos {

// Arrays and objects nested deeper than this are refused: answers nest under
// 10 levels, and the DOM decoder recurses once per level.
inline constexpr int kMaxJsonDepth = 64;

namespace json_walk {

namespace od = simdjson::ondemand;

enum class Bail : uint8_t { kNone, kInvalid, kDuplicateKey, kTooDeep };

// A type or range error in decoded data. The path after "data" is put
// together back to front as the walk returns through the enclosing values.
struct DataError {
  std::string head;  // "cannot decode JSON string into integer at "
  std::string path;  // ".switches[0].interfaces[0].ds"
  void Prepend(std::string_view piece) { path.insert(0, piece); }
  std::string Text(std::string_view root) const { return head + std::string(root) + path; }
};

class Walker {
 public:
  // last_key_wins: for a second walk over text that gave some key twice in
  // one object: each object's keys are read first, then only the last member
  // of each key is decoded (the one a DOM keeps) and the others are checked.
  explicit Walker(bool last_key_wins = false) : last_key_wins_(last_key_wins) {}
  Bail WhyStopped() const { return bail_; }
  bool LastKeyWins() const { return last_key_wins_; }

  // Reads o's keys and rewinds it: last[slot(key)] is the position of the
  // last member with that key (slots at n or above are not kept).
  template <class Slot>
  bool LastPositions(od::object& o, Slot slot, int* last, size_t n);

  // Checks v (at depth when it is an array or object) and discards it.
  bool Skip(od::value& v, int depth);

  // Decodes v into out. A type or range error goes to *err (which must be
  // empty) and the walk goes on; false means the walk gave up (see WhyStopped()).
  template <class T>
  bool Decode(od::value& v, T& out, int depth, std::optional<DataError>& err);

  // The member's key; unescaped only when it holds an escape.
  bool Key(od::field& f, std::string_view* key);
  // The kind of value as the error texts name it ("string", "list", ...).
  static const char* Kind(od::json_type t);
  bool Invalid() { return Stop(Bail::kInvalid); }
  bool Stop(Bail b) {
    bail_ = b;
    return false;
  }

 private:
  bool Null(od::value& v);
  bool String(od::value& v, std::string* out);
  bool Number(od::value& v, double* d);
  bool Mismatch(od::value& v, od::json_type t, std::string_view want, int depth,
                std::optional<DataError>& err);

  template <class T>
  bool DecodeList(od::value& v, T& out, int depth, std::optional<DataError>& err);
  template <class T>
  bool DecodeMap(od::value& v, T& out, int depth, std::optional<DataError>& err);
  template <class T>
  bool DecodeRecord(od::value& v, T& out, int depth, std::optional<DataError>& err);

  Bail bail_ = Bail::kNone;
  bool last_key_wins_ = false;
};

// A large list is laid out in fresh pages of its own (glibc maps large
// blocks on their own): huge pages there take one fault per 2 MiB instead of
// one per 4 KiB, which is most of the cost of filling it.
void AdviseHugePages(void* p, size_t bytes);

template <Record T>
inline constexpr size_t kFieldCount = std::tuple_size_v<decltype(T::fields())>;

// Index of the field whose wire key is key; kFieldCount<T> when none is.
template <Record T>
size_t FieldIndex(std::string_view key) {
  static constexpr auto kKeys = std::apply(
      [](const auto&... d) { return std::array<std::string_view, sizeof...(d)>{d.key...}; },
      T::fields());
  for (size_t i = 0; i < kKeys.size(); ++i)
    if (!kKeys[i].empty() && kKeys[i] == key) return i;
  return kKeys.size();
}

// Calls f(desc, member) for the field at index and returns what it returns.
template <Record T, class F>
bool WithField(T& obj, size_t index, F&& f) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    bool result = true;
    (void)((I == index &&
            (result = f(std::get<I>(T::fields()), obj.*(std::get<I>(T::fields()).ptr)), true)) ||
           ...);
    return result;
  }(std::make_index_sequence<kFieldCount<T>>{});
}

template <class Slot>
bool Walker::LastPositions(od::object& o, Slot slot, int* last, size_t n) {
  int pos = 0;
  for (auto member : o) {
    od::field f;
    std::string_view key;
    if (std::move(member).get(f)) return Invalid();
    if (!Key(f, &key)) return false;
    if (const size_t i = slot(key); i < n) last[i] = pos;
    ++pos;
  }
  return !o.reset().error() || Invalid();
}

template <class T>
bool Walker::Decode(od::value& v, T& out, int depth, std::optional<DataError>& err) {
  od::json_type t;
  if (v.type().get(t)) return Invalid();
  if constexpr (IsOptional<T>::value) {
    if (t == od::json_type::null) {
      if (!Null(v)) return false;
      out.reset();
      return true;
    }
    typename IsOptional<T>::Elem value = out ? *out : typename IsOptional<T>::Elem{};
    if (!Decode(v, value, depth, err)) return false;
    if (!err) out = std::move(value);
    return true;
  } else {
    if (t == od::json_type::null) {
      if (!Null(v)) return false;
      if constexpr (IsVector<T>::value) out.clear();
      return true;
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (t != od::json_type::boolean) return Mismatch(v, t, "bool", depth, err);
      if (v.get_bool().get(out)) return Invalid();
    } else if constexpr (std::is_arithmetic_v<T>) {
      if (t != od::json_type::number)
        return Mismatch(v, t, std::is_integral_v<T> ? "integer" : "number", depth, err);
      double d;
      if (!Number(v, &d)) return false;
      if constexpr (std::is_integral_v<T>) {
        const double lo = static_cast<double>(std::numeric_limits<T>::min());
        const double hi = std::ldexp(1.0, std::numeric_limits<T>::digits);
        if (d != std::trunc(d) || d < lo || d >= hi) {
          err = DataError{Strf("cannot decode JSON number %v into integer at ", d), ""};
          return true;
        }
      }
      out = static_cast<T>(d);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (t != od::json_type::string) return Mismatch(v, t, "string", depth, err);
      if (!String(v, &out)) return false;
    } else if constexpr (IsVector<T>::value) {
      if (t != od::json_type::array) return Mismatch(v, t, "list", depth, err);
      return DecodeList(v, out, depth, err);
    } else if constexpr (json_detail::IsStringMap<T>::value) {
      if (t != od::json_type::object) return Mismatch(v, t, "object", depth, err);
      return DecodeMap(v, out, depth, err);
    } else if constexpr (Record<T>) {
      if (t != od::json_type::object) return Mismatch(v, t, "object", depth, err);
      return DecodeRecord(v, out, depth, err);
    } else {
      static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
  }
  return true;
}

template <class T>
bool Walker::DecodeList(od::value& v, T& out, int depth, std::optional<DataError>& err) {
  if (depth > kMaxJsonDepth) return Stop(Bail::kTooDeep);
  od::array a;
  if (v.get_array().get(a)) return Invalid();
  // Counting first costs a pass over the array's structure; growing by
  // doubling would touch and move about twice the list's memory.
  size_t n = 0;
  if (a.count_elements().get(n)) return Invalid();
  T list;
  list.reserve(n);
  AdviseHugePages(list.data(), n * sizeof(typename T::value_type));
  size_t i = 0;
  for (auto item : a) {
    od::value e;
    if (std::move(item).get(e)) return Invalid();
    if (err) {
      if (!Skip(e, depth + 1)) return false;
    } else {
      list.emplace_back();
      if (!Decode(e, list.back(), depth + 1, err)) return false;
      if (err) err->Prepend(Strf("[%d]", i));
    }
    ++i;
  }
  if (!err) out = std::move(list);
  return true;
}

// The DOM decoder goes through a map's keys in byte order: the first of them
// with an error names it.
template <class T>
bool Walker::DecodeMap(od::value& v, T& out, int depth, std::optional<DataError>& err) {
  if (depth > kMaxJsonDepth) return Stop(Bail::kTooDeep);
  od::object o;
  if (v.get_object().get(o)) return Invalid();
  std::map<std::string, int, std::less<>> seen;  // key: position of its last member
  if (last_key_wins_) {
    int pos = 0;
    for (auto member : o) {
      od::field f;
      std::string_view key;
      if (std::move(member).get(f)) return Invalid();
      if (!Key(f, &key)) return false;
      seen[std::string(key)] = pos++;
    }
    if (o.reset().error()) return Invalid();
  }
  std::optional<std::string> err_key;
  int pos = -1;
  for (auto member : o) {
    ++pos;
    od::field f;
    if (std::move(member).get(f)) return Invalid();
    std::string_view key;
    if (!Key(f, &key)) return false;
    if (!last_key_wins_ && !seen.emplace(std::string(key), pos).second)
      return Stop(Bail::kDuplicateKey);
    if ((err_key && key > *err_key) || (last_key_wins_ && seen.find(key)->second != pos)) {
      if (!Skip(f.value(), depth + 1)) return false;
      continue;
    }
    std::optional<DataError> member_err;
    std::string k(key);  // key points into the parser's buffer, which decoding reuses
    if (!Decode(f.value(), out[k], depth + 1, member_err)) return false;
    if (member_err) {
      member_err->Prepend("." + k);
      err = std::move(member_err);
      err_key = std::move(k);
    }
  }
  return true;
}

// The DOM decoder looks fields up in declaration order: the first of them
// with an error names it, wherever it stands in the text.
template <class T>
bool Walker::DecodeRecord(od::value& v, T& out, int depth, std::optional<DataError>& err) {
  static_assert(kFieldCount<T> <= 64, "a record of more than 64 fields");
  if (depth > kMaxJsonDepth) return Stop(Bail::kTooDeep);
  od::object o;
  if (v.get_object().get(o)) return Invalid();
  std::array<int, kFieldCount<T>> last;
  if (last_key_wins_ && !LastPositions(o, FieldIndex<T>, last.data(), last.size())) return false;
  uint64_t seen = 0;
  size_t err_index = kFieldCount<T>;
  int pos = -1;
  for (auto member : o) {
    ++pos;
    if (member.error()) return Invalid();
    // Taken where it stands: a copy of the field costs a stalled load per member.
    od::field& f = member.value_unsafe();
    std::string_view key;
    if (!Key(f, &key)) return false;
    const size_t index = FieldIndex<T>(key);
    if (index == kFieldCount<T> || (last_key_wins_ && last[index] != pos)) {
      if (!Skip(f.value(), depth + 1)) return false;
      continue;
    }
    if (!last_key_wins_ && (seen & (uint64_t{1} << index))) return Stop(Bail::kDuplicateKey);
    seen |= uint64_t{1} << index;
    if (index > err_index) {
      if (!Skip(f.value(), depth + 1)) return false;
      continue;
    }
    std::optional<DataError> field_err;
    const bool walked = WithField(out, index, [&](const auto& desc, auto& member_ref) {
      if (!Decode(f.value(), member_ref, depth + 1, field_err)) return false;
      if (field_err) field_err->Prepend("." + std::string(desc.key));
      return true;
    });
    if (!walked) return false;
    if (field_err) {
      err = std::move(field_err);
      err_index = index;
    }
  }
  return true;
}

}  // namespace json_walk
}  // namespace qos
