// What a log message may hold: one line of bounded length.
//
// Values in a message come from outside (the central server, a switch, a
// peer's error text). A newline in one of them would start a new line that
// looks like the logger's own, and one huge answer would fill the disk. So
// control bytes in values are made visible and a long message is cut.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/strf.h"

namespace qos {

// CR as \r, LF as \n and every other byte below 0x20 except tab as \xHH
// (lower-case hex); everything else, UTF-8 and backslashes included, as is.
std::string EscapeControls(std::string_view text);
// The same, in place, for the bytes of text from offset `from` on.
void EscapeControlsFrom(std::string& text, size_t from);

// A message longer than max_bytes keeps its first bytes, ending on a UTF-8
// character boundary, followed by "…[N bytes cut]" where N counts the bytes
// left out; the result is at most max_bytes (or the marker alone when the
// bound is smaller than the marker). A message within the bound is unchanged.
void CutMessage(std::string& message, size_t max_bytes);
// The same for a message of which only the first bytes were kept (at least
// max_bytes of them when it is longer): total is its whole length.
void CutMessage(std::string& kept, size_t total, size_t max_bytes);

namespace log_detail {

// The argument as strf renders it, then escaped.
template <class T>
fmt_detail::Arg EscapedArg(const T& v) {
  fmt_detail::Arg a = fmt_detail::MakeArg(v);
  a.render = [](std::string& out, const void* p, const FmtSpec& spec) {
    const size_t from = out.size();
    fmt_detail::Render(out, *static_cast<const T*>(p), spec);
    EscapeControlsFrom(out, from);
  };
  a.render_bounded = [](BoundedText& out, const void* p, const FmtSpec& spec) {
    const bool outer = out.escaping();
    out.set_escaping(true);
    fmt_detail::Render(out, *static_cast<const T*>(p), spec);
    out.set_escaping(outer);
  };
  return a;
}

}  // namespace log_detail

// strf, except that every value's rendering is escaped as above. The format
// itself is the program's own text and stays as written (a format ending in
// "\n" still ends the message in a newline).
template <class... A>
std::string FormatLogMessage(std::string_view format, const A&... args) {
  const fmt_detail::Arg list[] = {log_detail::EscapedArg(args)..., fmt_detail::Arg{}};
  return fmt_detail::Format(format, std::span(list, sizeof...(A)), nullptr);
}

// FormatLogMessage cut as CutMessage cuts it, built without ever holding more
// than max_bytes of the message: a huge value costs a walk, not a copy.
template <class... A>
std::string FormatBoundedLogMessage(size_t max_bytes, std::string_view format, const A&... args) {
  const fmt_detail::Arg list[] = {log_detail::EscapedArg(args)..., fmt_detail::Arg{}};
  std::string kept;
  kept.reserve(std::min(max_bytes, format.size() + 32 * sizeof...(A)));
  BoundedText out(kept, max_bytes);
  fmt_detail::FormatBounded(out, format, std::span(list, sizeof...(A)));
  CutMessage(kept, out.size(), max_bytes);
  return kept;
}

}  // namespace qos
