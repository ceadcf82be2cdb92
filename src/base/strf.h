// Go-style message formatting: every log line, error and alert text is written
// as its format string and rendered here.
//
//   %s %v   text as is; numbers in decimal; bools true/false; doubles shortest
//           (%g-style: 10, 2.5, 1e+06); an Error as its text; lists [a b];
//           records {a b}
//   %+v     records with field names {IfName:GE1/0/1 Cir:1000}, recursing
//   %d      integers; %02d zero-padded to two digits (any width works)
//   %w      the text of an Error; MakeError keeps it as the cause
//   %%      a percent sign
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_text.h"
#include "base/error.h"
#include "base/fields.h"

namespace qos {

struct FmtSpec {
  char verb = 'v';
  bool plus = false;
  bool zero = false;
  int width = 0;
};

namespace fmt_detail {

void AppendDouble(std::string& out, double v);
void AppendPadded(std::string& out, std::string_view s, const FmtSpec& spec);

// AppendPadded into any text a message is rendered into (a std::string, or a
// BoundedText that keeps only the first bytes).
template <class Out>
void Padded(Out& out, std::string_view s, const FmtSpec& spec) {
  if constexpr (std::is_same_v<Out, std::string>) {
    AppendPadded(out, s, spec);
  } else if (spec.width <= static_cast<int>(s.size())) {
    out += s;
  } else {
    std::string padded;
    AppendPadded(padded, s, spec);
    out += padded;
  }
}

template <class Out, class T>
void Render(Out& out, const T& v, const FmtSpec& spec);

template <class Out, class T>
void RenderList(Out& out, const T& list, const FmtSpec& spec) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : list) {
    if (!first) out.push_back(' ');
    first = false;
    Render(out, e, spec);
  }
  out.push_back(']');
}

template <class Out, class T>
void Render(Out& out, const T& v, const FmtSpec& spec) {
  if constexpr (std::is_same_v<T, bool>) {
    Padded(out, v ? "true" : "false", spec);
  } else if constexpr (std::is_integral_v<T>) {
    Padded(out, std::to_string(v), spec);
  } else if constexpr (std::is_floating_point_v<T>) {
    std::string s;
    AppendDouble(s, static_cast<double>(v));
    Padded(out, s, spec);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    Padded(out, std::string_view(v), spec);
  } else if constexpr (std::is_same_v<T, Error>) {
    Padded(out, v.text(), spec);
  } else if constexpr (std::is_same_v<T, std::optional<Error>>) {
    Padded(out, v ? v->text() : std::string("<nil>"), spec);
  } else if constexpr (std::is_same_v<T, Result<void>>) {
    // Go's %v of a nil error.
    Padded(out, v.has_value() ? std::string("<nil>") : v.error().text(), spec);
  } else if constexpr (IsVector<T>::value) {
    RenderList(out, v, spec);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      Render(out, *v, spec);
    } else if constexpr (IsVector<typename IsOptional<T>::Elem>::value) {
      out += "[]";  // an unset list prints like an empty one
    } else {
      out += "<nil>";
    }
  } else if constexpr (requires {
                         typename T::key_type;
                         typename T::mapped_type;
                       }) {
    out += "map[";
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out.push_back(' ');
      first = false;
      Render(out, k, spec);
      out.push_back(':');
      Render(out, val, spec);
    }
    out.push_back(']');
  } else if constexpr (Record<T>) {
    out.push_back('{');
    bool first = true;
    ForEachField(v, [&](const auto& desc, const auto& member) {
      if (!first) out.push_back(' ');
      first = false;
      if (spec.plus) {
        out += desc.name;
        out.push_back(':');
      }
      Render(out, member, spec);
    });
    out.push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "strf: no rendering for this type");
  }
}

struct Arg {
  const void* ptr;
  void (*render)(std::string&, const void*, const FmtSpec&);
  const Error* error;  // set when the argument is an Error, for %w
  void (*render_bounded)(BoundedText&, const void*, const FmtSpec&);
};

template <class T>
Arg MakeArg(const T& v) {
  const Error* err = nullptr;
  if constexpr (std::is_same_v<T, Error>) err = &v;
  if constexpr (std::is_same_v<T, std::optional<Error>>) err = v ? &*v : nullptr;
  if constexpr (std::is_same_v<T, Result<void>>) err = v.has_value() ? nullptr : &v.error();
  return Arg{static_cast<const void*>(&v),
             [](std::string& out, const void* p, const FmtSpec& s) {
               Render(out, *static_cast<const T*>(p), s);
             },
             err,
             [](BoundedText& out, const void* p, const FmtSpec& s) {
               Render(out, *static_cast<const T*>(p), s);
             }};
}

// Renders format with args; sets *wrapped to the first %w argument that is an Error.
std::string Format(std::string_view format, std::span<const Arg> args, const Error** wrapped);
// The same into a text that keeps only its first bytes.
void FormatBounded(BoundedText& out, std::string_view format, std::span<const Arg> args);

}  // namespace fmt_detail

// Renders a Go-style format string.
template <class... A>
std::string Strf(std::string_view format, const A&... args) {
  const fmt_detail::Arg list[] = {fmt_detail::MakeArg(args)..., fmt_detail::Arg{}};
  return fmt_detail::Format(format, std::span(list, sizeof...(A)), nullptr);
}

// Builds an Error from a format; the first %w argument becomes its cause.
template <class... A>
Error MakeError(std::string_view format, const A&... args) {
  const fmt_detail::Arg list[] = {fmt_detail::MakeArg(args)..., fmt_detail::Arg{}};
  const Error* cause = nullptr;
  std::string text = fmt_detail::Format(format, std::span(list, sizeof...(A)), &cause);
  if (cause) return Error(std::move(text), *cause);
  return Error(std::move(text));
}

}  // namespace qos
