// JSON for field-table records (base/fields.h), both ways.
//
// EncodeJson writes compact JSON: record members in declaration order under
// their wire keys (fields with key "" are skipped), lists as arrays, an unset
// std::optional as null, maps with their keys in byte order. Text that is not
// valid UTF-8 is written with each bad byte replaced by \ufffd; it never throws.
// Only a NaN or an infinity fails.
//
// DecodeJson fills a record from a parsed JSON value the way the central
// server's "data" is read: every number is taken as a double first (so an
// integer beyond 2^53 arrives rounded, and a fraction or an out-of-range value
// fails for an integer field), a member of the wrong JSON type fails, members
// the record does not declare are ignored, missing members leave their field
// as it was, and null leaves a field as it was (a list or an optional is
// emptied). Keys match exactly.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/strf.h"

namespace qos {
namespace json_detail {

// Appends s as a JSON string literal, quotes included.
void AppendString(std::string& out, std::string_view s);
// Appends a finite double the way the server side expects numbers
// (1e+21, 2.5, 1000000, 1e-7); fails for NaN and infinities.
Result<void> AppendNumber(std::string& out, double v);
// "string", "number", "object", ... for error texts.
const char* KindName(const nlohmann::json& j);
Error Mismatch(const nlohmann::json& j, std::string_view want, const std::string& path);
std::string Member(const std::string& path, std::string_view key);
std::string Index(const std::string& path, size_t i);

template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
Result<void> Encode(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return AppendNumber(out, static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    AppendString(out, std::string_view(v));
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "null";
      return Ok();
    }
    return Encode(out, *v);
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      if (auto done = Encode(out, v[i]); !done) return done;
    }
    out.push_back(']');
  } else if constexpr (IsStringMap<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, k);
      out.push_back(':');
      if (auto done = Encode(out, val); !done) return done;
    }
    out.push_back('}');
  } else if constexpr (Record<T>) {
    Result<void> status;
    bool first = true;
    out.push_back('{');
    ForEachField(v, [&](const auto& desc, const auto& member) {
      if (!status || desc.key.empty()) return;
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, desc.key);
      out.push_back(':');
      status = Encode(out, member);
    });
    if (!status) return status;
    out.push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "EncodeJson: no JSON form for this type");
  }
  return Ok();
}

template <class T>
Result<void> Decode(const nlohmann::json& j, T& out, const std::string& path) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = j;
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return Ok();
    }
    typename IsOptional<T>::Elem value = out ? *out : typename IsOptional<T>::Elem{};
    if (auto done = Decode(j, value, path); !done) return done;
    out = std::move(value);
  } else if (j.is_null()) {
    if constexpr (IsVector<T>::value) out.clear();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return Fail(Mismatch(j, "bool", path));
    out = j.get<bool>();
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (!j.is_number())
      return Fail(Mismatch(j, std::is_integral_v<T> ? "integer" : "number", path));
    const double d = j.get<double>();
    if constexpr (std::is_integral_v<T>) {
      const double lo = static_cast<double>(std::numeric_limits<T>::min());
      const double hi = std::ldexp(1.0, std::numeric_limits<T>::digits);
      if (d != std::trunc(d) || d < lo || d >= hi)
        return Fail(MakeError("cannot decode JSON number %v into integer at %s", d, path));
      out = static_cast<T>(d);
    } else {
      out = static_cast<T>(d);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return Fail(Mismatch(j, "string", path));
    out = j.get_ref<const std::string&>();
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return Fail(Mismatch(j, "list", path));
    T list;
    list.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      list.emplace_back();
      if (auto done = Decode(j[i], list.back(), Index(path, i)); !done) return done;
    }
    out = std::move(list);
  } else if constexpr (IsStringMap<T>::value) {
    if (!j.is_object()) return Fail(Mismatch(j, "object", path));
    for (const auto& [k, val] : j.items()) {
      if (auto done = Decode(val, out[k], Member(path, k)); !done) return done;
    }
  } else if constexpr (Record<T>) {
    if (!j.is_object()) return Fail(Mismatch(j, "object", path));
    Result<void> status;
    ForEachField(out, [&](const auto& desc, auto& member) {
      if (!status || desc.key.empty()) return;
      auto it = j.find(std::string(desc.key));
      if (it != j.end()) status = Decode(*it, member, Member(path, desc.key));
    });
    return status;
  } else {
    static_assert(sizeof(T) == 0, "DecodeJson: no JSON form for this type");
  }
  return Ok();
}

}  // namespace json_detail

// Compact JSON text of value (a record, a list, text, a number, a map ...).
template <class T>
Result<std::string> EncodeJson(const T& value) {
  std::string out;
  if (auto done = json_detail::Encode(out, value); !done) return Fail(done.error());
  return out;
}

// Fills out from data; on failure out may be partly filled (decode into a copy
// to keep the original).
template <class T>
Result<void> DecodeJson(const nlohmann::json& data, T& out) {
  return json_detail::Decode(data, out, "data");
}

// Replaces each byte that does not start or continue a valid UTF-8 sequence
// with U+FFFD, so a strict JSON parser accepts the text.
std::string ToValidUtf8(std::string_view s);

}  // namespace qos
