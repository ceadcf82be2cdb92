// BoundedText: the text a message is rendered into when only its first bytes
// are kept (a log line has a bound). Every byte is counted but at most `limit`
// are stored, so a huge value costs a walk over it, never a copy of it; the
// count tells how much was left out.
//
// With escaping on, control bytes are stored as the log shows them: CR as \r,
// LF as \n and every other byte below 0x20 except tab as \xHH (lower-case
// hex). The count is of the escaped text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace qos {

inline bool NeedsControlEscape(unsigned char c) { return c < 0x20 && c != '\t'; }

// Appends c (a byte NeedsControlEscape) in its escaped form.
inline void AppendControlEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (c == '\r') {
    out += "\\r";
  } else if (c == '\n') {
    out += "\\n";
  } else {
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
}

class BoundedText {
 public:
  BoundedText(std::string& out, size_t limit) : out_(out), limit_(limit) {}

  // The bytes rendered so far, stored or not. The lower-case names are the
  // part of std::string's interface the formatter writes through.
  size_t size() const { return total_; }          // NOLINT(readability-identifier-naming)
  bool escaping() const { return escaping_; }     // NOLINT(readability-identifier-naming)
  void set_escaping(bool on) { escaping_ = on; }  // NOLINT(readability-identifier-naming)

  // NOLINTNEXTLINE(readability-identifier-naming)
  void push_back(char c) { Append(std::string_view(&c, 1)); }
  BoundedText& operator+=(std::string_view s) {
    Append(s);
    return *this;
  }
  void append(size_t n, char c) {  // NOLINT(readability-identifier-naming)
    for (; n > 0 && out_.size() < limit_; --n) Append(std::string_view(&c, 1));
    total_ += n;  // fill characters are never control bytes worth escaping
  }
  // NOLINTNEXTLINE(readability-identifier-naming)
  void append(const std::string& s, size_t pos, size_t n = std::string::npos) {
    Append(std::string_view(s).substr(pos, n));
  }

 private:
  void Append(std::string_view s) {
    if (!escaping_) return Store(s);
    size_t run = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (!NeedsControlEscape(c)) continue;
      Store(s.substr(run, i - run));
      std::string escaped;
      AppendControlEscape(escaped, c);
      Store(escaped);
      run = i + 1;
    }
    Store(s.substr(run));
  }
  void Store(std::string_view s) {
    total_ += s.size();
    if (out_.size() < limit_) out_.append(s.substr(0, std::min(s.size(), limit_ - out_.size())));
  }

  std::string& out_;
  const size_t limit_;
  size_t total_ = 0;
  bool escaping_ = false;
};

}  // namespace qos
