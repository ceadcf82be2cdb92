/*
 * These are the non-template parts behind ReadEntries. OpenTop moves the scanner to the top
 * element, EntryCountHint sizes the result, SplitKey prepares the wire keys for matching, and
 * ParseInt and ParseBool convert the text of single leaves. Failures come back as errors, and
 * IsNoElement lets a caller tell an empty reply from a broken one.
 */
#include "netconf/reply_reader.h"

#include <charconv>
#include <cstring>

#include "base/strf.h"

namespace qos {

// Compares the text of the root cause, so it relies on OpenTop failing with exactly
// kNoElementText.
bool IsNoElement(const Error& err) { return err.root().text() == kNoElementText; }

bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

namespace reply_detail {
namespace {

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// The value as a Go-quoted string, for parse errors.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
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
      default:
        // Other control bytes become two hex digits, 0x1f giving \x1f; bytes from 0x80 up pass
        // unchanged.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

size_t EntryCountHint(std::string_view data, std::string_view name) {
  if (data.size() < (64u << 10) || name.empty()) return 0;
  std::string tag = "<";
  tag += name;
  size_t n = 0;
  const char* p = data.data();
  const char* const end = p + data.size();
  while (const void* hit = memmem(p, static_cast<size_t>(end - p), tag.data(), tag.size())) {
    p = static_cast<const char*>(hit) + tag.size();
    // The next character must end the name: looking for qosIfLr, "<qosIfLrs>" is not counted. A
    // miscount only affects the reservation, not the result.
    if (p < end && (*p == '>' || *p == ' ' || *p == '/')) ++n;
  }
  return n;
}

Result<std::string_view> OpenTop(Scanner& s) {
  for (;;) {
    switch (s.Next()) {
      // Stops just after the start tag, so the caller can go on with the element's children.
      case Scanner::kStart:
        return s.name();
      case Scanner::kText:
        break;
      case Scanner::kEnd:
        return Fail(s.ErrorAtName(Strf("unexpected end element </%s>", s.name())));
      case Scanner::kEof:
        return Fail(Error(std::string(kNoElementText)));
      case Scanner::kError:
        return Fail(s.error());
    }
  }
}

// out is written only on success; errors quote the trimmed text.
Result<void> ParseInt(std::string_view text, int64_t& out) {
  const std::string_view raw = Trim(text);
  if (raw.empty()) {
    out = 0;
    return Ok();
  }
  std::string_view digits = raw;
  // from_chars takes a minus sign but no plus, so one plus is removed here. "+-5" would then pass
  // as -5, hence the sign check below.
  if (digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range)
    return Fail(MakeError("strconv.ParseInt: parsing %s: value out of range", Quote(raw)));
  if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty() ||
      (digits.front() == '-' && raw.front() == '+'))
    return Fail(MakeError("strconv.ParseInt: parsing %s: invalid syntax", Quote(raw)));
  out = v;
  return Ok();
}

Result<void> ParseBool(std::string_view text, bool& out) {
  const std::string_view raw = Trim(text);
  if (raw.empty() || raw == "false" || raw == "0") {
    out = false;
  } else if (raw == "true" || raw == "1") {
    out = true;
  } else {
    return Fail(MakeError("strconv.ParseBool: parsing %s: invalid syntax", Quote(raw)));
  }
  return Ok();
}

// "a>b>c" gives first "a" and rest "b", "c". The parts are views into key, which must outlive
// them.
KeyPath SplitKey(std::string_view key) {
  KeyPath kp;
  size_t gt = key.find('>');
  kp.first = key.substr(0, gt);
  while (gt != std::string_view::npos) {
    key.remove_prefix(gt + 1);
    gt = key.find('>');
    kp.rest.push_back(key.substr(0, gt));
  }
  return kp;
}

}  // namespace reply_detail
}  // namespace qos
