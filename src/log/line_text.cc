#include "log/line_text.h"

#include <algorithm>

namespace qos {

namespace {

bool NeedsEscape(unsigned char c) { return NeedsControlEscape(c); }

void AppendEscaped(std::string& out, unsigned char c) { AppendControlEscape(out, c); }

size_t Digits(size_t n) {
  size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

constexpr std::string_view kCutOpen = "…[";
constexpr std::string_view kCutClose = " bytes cut]";

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out(text);
  EscapeControlsFrom(out, 0);
  return out;
}

void EscapeControlsFrom(std::string& text, size_t from) {
  auto first =
      std::find_if(text.begin() + static_cast<std::ptrdiff_t>(std::min(from, text.size())),
                   text.end(), [](char c) { return NeedsEscape(static_cast<unsigned char>(c)); });
  if (first == text.end()) return;  // the usual case: nothing to copy
  const size_t start = static_cast<size_t>(first - text.begin());
  std::string tail;
  tail.reserve((text.size() - start) + 16);
  for (size_t i = start; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (NeedsEscape(c)) {
      AppendEscaped(tail, c);
    } else {
      tail.push_back(static_cast<char>(c));
    }
  }
  text.resize(start);
  text += tail;
}

void CutMessage(std::string& message, size_t max_bytes) {
  CutMessage(message, message.size(), max_bytes);
}

void CutMessage(std::string& message, size_t total, size_t max_bytes) {
  if (total <= max_bytes) return;
  // The count has at most as many digits as the whole size, so sizing the
  // marker for that keeps the result within the bound.
  const size_t marker = kCutOpen.size() + Digits(total) + kCutClose.size();
  size_t keep = max_bytes > marker ? max_bytes - marker : 0;
  // Never end inside a UTF-8 sequence: step back over continuation bytes
  // (at most three for valid text).
  auto continuation = [&](size_t i) {
    return (static_cast<unsigned char>(message[i]) & 0xC0) == 0x80;
  };
  for (int steps = 0; steps < 3 && keep > 0 && continuation(keep); ++steps) --keep;
  const size_t cut = total - keep;
  message.resize(keep);
  message += kCutOpen;
  message += std::to_string(cut);
  message += kCutClose;
}

}  // namespace qos
