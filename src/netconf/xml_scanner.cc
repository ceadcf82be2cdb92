#include "netconf/xml_scanner.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "base/strf.h"

namespace qos {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsNameEnd(char c) { return IsSpace(c) || c == '/' || c == '>' || c == '<' || c == '='; }

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one entity at the start of s ("&...;"); returns its length or 0.
size_t DecodeEntity(std::string_view s, std::string& out) {
  const size_t semi = s.substr(0, 16).find(';');
  if (semi == std::string_view::npos) return 0;
  const std::string_view name = s.substr(1, semi - 1);
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
  for (const auto& [n, c] : kNamed) {
    if (name == n) {
      out.push_back(c);
      return semi + 1;
    }
  }
  if (name.size() < 2 || name[0] != '#') return 0;
  std::string_view digits = name.substr(1);
  int base = 10;
  if (digits[0] == 'x') {
    digits.remove_prefix(1);
    base = 16;
  }
  uint32_t cp = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                       (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
  if (!allowed) return 0;
  AppendUtf8(out, cp);
  return semi + 1;
}

}  // namespace

Error XmlTooDeep() { return Errorf("XML nested deeper than %d levels", kMaxXmlDepth); }

Error XmlScanner::ErrorAt(std::string_view msg, size_t at) const {
  at = std::min(at, data_.size());
  const int64_t line =
      1 + std::count(data_.begin(), data_.begin() + static_cast<ptrdiff_t>(at), '\n');
  return Errorf("XML syntax error on line %d: %s", line, msg);
}

Error XmlScanner::ErrorAtName(std::string_view msg) const {
  return ErrorAt(msg, static_cast<size_t>(name_.data() - data_.data()));
}

XmlScanner::Kind XmlScanner::Fail(std::string_view msg, size_t at) {
  error_ = ErrorAt(msg, at);
  pos_ = data_.size();
  return kError;
}

Error XmlScanner::UnexpectedEof() const { return ErrorAt("unexpected EOF", data_.size()); }

MaybeError XmlScanner::CheckEnd(std::string_view open) const {
  if (name_ == open) return std::nullopt;
  return ErrorAtName(strf("element <%s> closed by </%s>", open, name_));
}

XmlScanner::Kind XmlScanner::Next() {
  if (pendingEnd_) {  // the end of a self-closing element
    pendingEnd_ = false;
    --depth_;
    return kEnd;
  }
  // A loop, not a call per comment: a run of a million comments must not
  // cost a million stack frames.
  for (;;) {
    if (pos_ >= data_.size()) return kEof;
    if (data_[pos_] != '<') {
      const void* lt = std::memchr(data_.data() + pos_, '<', data_.size() - pos_);
      const size_t end =
          lt ? static_cast<size_t>(static_cast<const char*>(lt) - data_.data()) : data_.size();
      text_ = data_.substr(pos_, end - pos_);
      cdata_ = false;
      pos_ = end;
      return kText;
    }
    if (auto k = Markup()) return *k;
  }
}

std::optional<XmlScanner::Kind> XmlScanner::Markup() {
  const std::string_view rest = data_.substr(pos_);
  const size_t at = pos_;
  auto skipPast = [&](std::string_view close, size_t from) -> bool {
    const size_t e = data_.find(close, pos_ + from);
    if (e == std::string_view::npos) return false;
    pos_ = e + close.size();
    return true;
  };
  if (rest.starts_with("<!--")) {
    if (!skipPast("-->", 4)) return Fail("unexpected EOF", data_.size());
    return std::nullopt;
  }
  if (rest.starts_with("<![CDATA[")) {
    const size_t e = data_.find("]]>", pos_ + 9);
    if (e == std::string_view::npos) return Fail("unexpected EOF in CDATA section", data_.size());
    text_ = data_.substr(pos_ + 9, e - pos_ - 9);
    cdata_ = true;
    pos_ = e + 3;
    return kText;
  }
  if (rest.starts_with("<?")) {
    if (!skipPast("?>", 2)) return Fail("unexpected EOF", data_.size());
    return std::nullopt;
  }
  if (rest.starts_with("<!")) {  // DOCTYPE and the like: skip to the matching '>'
    int depth = 0;
    char quote = 0;
    for (size_t i = pos_; i < data_.size(); ++i) {
      const char c = data_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '<') {
        ++depth;
      } else if (c == '>' && --depth == 0) {
        pos_ = i + 1;
        return std::nullopt;
      }
    }
    return Fail("unexpected EOF", data_.size());
  }
  const bool end = rest.starts_with("</");
  size_t i = pos_ + (end ? 2 : 1);
  const size_t nameStart = i;
  while (i < data_.size() && !IsNameEnd(data_[i])) ++i;
  if (i == nameStart)
    return Fail(end ? "expected element name after </" : "expected element name after <", at);
  name_ = data_.substr(nameStart, i - nameStart);
  if (end) {
    while (i < data_.size() && IsSpace(data_[i])) ++i;
    if (i >= data_.size()) return Fail("unexpected EOF", data_.size());
    if (data_[i] != '>') return Fail(strf("invalid characters between </%s and >", name_), i);
    pos_ = i + 1;
    if (depth_ > 0) --depth_;
    return kEnd;
  }
  // Attributes are skipped, quoted values honoured.
  for (;;) {
    while (i < data_.size() && IsSpace(data_[i])) ++i;
    if (i >= data_.size()) return Fail("unexpected EOF", data_.size());
    const char c = data_[i];
    if (c == '>') {
      pos_ = i + 1;
      return Opened();
    }
    if (c == '/') {
      if (i + 1 >= data_.size()) return Fail("unexpected EOF", data_.size());
      if (data_[i + 1] != '>') return Fail("expected /> in element", i);
      pos_ = i + 2;
      pendingEnd_ = true;
      return Opened();
    }
    const size_t attrStart = i;
    while (i < data_.size() && !IsNameEnd(data_[i])) ++i;
    if (i == attrStart) return Fail("expected attribute name in element", i);
    while (i < data_.size() && IsSpace(data_[i])) ++i;
    if (i >= data_.size()) return Fail("unexpected EOF", data_.size());
    if (data_[i] != '=') return Fail("attribute name without = in element", i);
    ++i;
    while (i < data_.size() && IsSpace(data_[i])) ++i;
    if (i >= data_.size()) return Fail("unexpected EOF", data_.size());
    const char q = data_[i];
    if (q != '"' && q != '\'') return Fail("unquoted or missing attribute value in element", i);
    const size_t close = data_.find(q, i + 1);
    if (close == std::string_view::npos) return Fail("unexpected EOF", data_.size());
    i = close + 1;
  }
}

XmlScanner::Kind XmlScanner::Opened() {
  if (++depth_ <= kMaxXmlDepth) return kStart;
  error_ = XmlTooDeep();
  tooDeep_ = true;
  pendingEnd_ = false;
  pos_ = data_.size();
  return kError;
}

MaybeError XmlScanner::AppendText(std::string& out) const {
  const std::string_view t = text_;
  const bool plain =
      !std::memchr(t.data(), '\r', t.size()) && (cdata_ || !std::memchr(t.data(), '&', t.size()));
  if (plain) {
    out.append(t);
    return std::nullopt;
  }
  for (size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (c == '\r') {  // CR LF and a lone CR both read as LF
      out.push_back('\n');
      i += (i + 1 < t.size() && t[i + 1] == '\n') ? 2 : 1;
    } else if (c == '&' && !cdata_) {
      const size_t len = DecodeEntity(t.substr(i), out);
      if (len == 0) {
        const std::string_view bad = t.substr(i, 16);
        const size_t semi = bad.find(';');
        const std::string shown =
            semi == std::string_view::npos
                ? std::string(bad.substr(0, bad.find_first_of(" \t\r\n<"))) + " (no semicolon)"
                : std::string(bad.substr(0, semi + 1));
        return ErrorAt("invalid character entity " + shown,
                       static_cast<size_t>(t.data() + i - data_.data()));
      }
      i += len;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return std::nullopt;
}

std::string_view LocalName(std::string_view name) {
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

MaybeError ReadOwnText(XmlScanner& s, std::string_view open, std::string& out) {
  out.clear();
  for (;;) {
    switch (s.Next()) {
      case XmlScanner::kText:
        if (auto err = s.AppendText(out)) return err;
        break;
      case XmlScanner::kStart:
        if (auto err = SkipElement(s, s.name())) return err;
        break;
      case XmlScanner::kEnd:
        return s.CheckEnd(open);
      case XmlScanner::kEof:
        return s.UnexpectedEof();
      case XmlScanner::kError:
        return s.error();
    }
  }
}

MaybeError SkipElement(XmlScanner& s, std::string_view open) {
  for (;;) {
    switch (s.Next()) {
      case XmlScanner::kText:
        break;
      case XmlScanner::kStart:
        if (auto err = SkipElement(s, s.name())) return err;
        break;
      case XmlScanner::kEnd:
        return s.CheckEnd(open);
      case XmlScanner::kEof:
        return s.UnexpectedEof();
      case XmlScanner::kError:
        return s.error();
    }
  }
}

MaybeError CheckXmlDepth(std::string_view text) {
  XmlScanner s(text);
  for (;;) {
    switch (s.Next()) {
      case XmlScanner::kEof:
        return std::nullopt;
      case XmlScanner::kError:
        if (s.too_deep()) return s.error();
        return std::nullopt;
      default:
        break;
    }
  }
}

}  // namespace qos
