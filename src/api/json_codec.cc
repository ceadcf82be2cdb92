/*
 * Holds the parts of the JSON codec that need no templates: writing text and numbers, and wording
 * decode errors. ValidSequence decides for both text routines what is valid UTF-8; AppendString
 * then writes an escape for a bad byte, ToValidUtf8 the replacement character itself. Member and
 * Index grow the path one step per nesting level, and Mismatch prints it.
 */
#include "api/json_codec.h"

#include <charconv>

namespace qos {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the byte there
// does not start one (overlong forms, surrogates and values past U+10FFFF are
// not well formed).
size_t ValidSequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The bound is tested before the byte is read, so a sequence cut off by the end of s fails
  // instead of reading past it. lo and hi narrow the second byte where the lead byte alone does
  // not rule out a bad value.
  const auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i + k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  // ED 9F BF is U+D7FF, the last value before the surrogates; ED A0 80 would already be U+D800.
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidSequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so a valid character after a broken sequence survives: E2 82 41
      // gives two replacement characters and then "A".
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

namespace json_detail {

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = ValidSequence(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      // U+2028 and U+2029 end lines in JavaScript; keep them escaped.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        // The test above leaves only A8 or A9 as the last byte, so its low bit tells U+2028 from
        // U+2029.
        out += (s[i + 2] & 1) ? "\\u2029" : "\\u2028";
      } else {
        out.append(s, i, n);
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

Result<void> AppendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) return Fail(MakeError("json: unsupported value: %v", v));
  char buf[64];
  const double a = std::fabs(v);
  // Plain digits in the usual range, an exponent for very large or small.
  const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision, to_chars writes the shortest digits that read back as the same double, so
  // 0.1 stays 0.1. Fixed form is used only for zero and from 1e-6 up to 1e21, which keeps the text
  // far below 64 characters.
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (sci) {
    // e-07 -> e-7, as JavaScript writes it
    size_t n = s.size();
    // Only exponents -7 to -9 carry a padding zero here; 1e-10 and 1e+21 already fill both digits
    // and stay as they are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
  return Ok();
}

const char* KindName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "list";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

// For a text where a list element wants a number this gives "cannot decode JSON string into
// integer at data[0].switch_type".
Error Mismatch(const nlohmann::json& j, std::string_view want, const std::string& path) {
  return MakeError("cannot decode JSON %s into %s at %s", KindName(j), want, path);
}

std::string Member(const std::string& path, std::string_view key) {
  std::string p = path;
  p.push_back('.');
  p += key;
  return p;
}

std::string Index(const std::string& path, size_t i) { return Strf("%s[%d]", path, i); }

}  // namespace json_detail
}  // namespace qos
