/*
 * Splits XML text into start, end and text tokens, one per call of Next(), without copying: names,
 * attributes and text are views into the input, which has to outlive them. Next() tries PlainTag
 * for the common tags and leaves the rest to Markup; both open elements through Opened, which
 * keeps the stack of open names and its depth limit. Faults met while reading tokens go through
 * Fail, which ends the scan. Entities and line ends are decoded only when a caller asks for a
 * token's text, strictly or loosely. SkipElement and ReadOwnText are built on the token loop and
 * expect to be called right after a start token.
 */
#include "netconf/xml_scanner.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/strf.h"

namespace qos {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where a name ends in the loose reading: any other byte belongs to it, even a quote or a control
// character.
bool IsNameEnd(char c) { return IsSpace(c) || c == '/' || c == '>' || c == '<' || c == '='; }

// Bytes that may start and continue a name in both the strict and the loose
// reading of names.
constexpr auto kNameStart = [] {
  std::array<bool, 256> t{};
  // The index is an int, so c >= 0x80 holds for the upper half; lookups have to cast char to
  // unsigned char to reach it.
  for (int c = 0; c < 256; ++c)
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
  return t;
}();
constexpr auto kNameByte = [] {
  std::array<bool, 256> t = kNameStart;
  for (int c = 0; c < 256; ++c) t[c] = t[c] || (c >= '0' && c <= '9') || c == '-' || c == '.';
  return t;
}();

// Each byte after the first carries six bits. For example 0x20AC takes the three-byte branch and
// gives E2 82 AC.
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

constexpr std::pair<std::string_view, char> kNamedEntities[] = {
    {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};

// Decodes one entity at the start of s ("&...;"); returns its length or 0.
size_t DecodeEntity(std::string_view s, std::string& out) {
  // The ';' has to be among the first 16 bytes, '&' included. This keeps the search short in text
  // full of bare ampersands, and also refuses a reference padded with many zeros.
  const size_t semi = s.substr(0, 16).find(';');
  if (semi == std::string_view::npos) return 0;
  const std::string_view name = s.substr(1, semi - 1);
  for (const auto& [n, c] : kNamedEntities) {
    if (name == n) {
      out.push_back(c);
      return semi + 1;
    }
  }
  // A name of two bytes or more makes digits non-empty, so digits[0] below can be read.
  if (name.size() < 2 || name[0] != '#') return 0;
  std::string_view digits = name.substr(1);
  int base = 10;
  // Only a small x marks hex; "&#X41;" goes on as decimal and fails at the X.
  if (digits[0] == 'x') {
    digits.remove_prefix(1);
    base = 16;
  }
  uint32_t cp = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
  // Refuses "&#x;", a number past 32 bits and trailing bytes that are no digits. For "&#x41;" semi
  // is 5, cp becomes 65, 'A' is appended and 6 is returned.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  // The characters XML 1.0 allows: NUL, most control characters, the surrogates, FFFE and FFFF are
  // refused even when written as a reference.
  const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                       (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
  if (!allowed) return 0;
  AppendUtf8(out, cp);
  return semi + 1;
}

// The lenient reading of an entity at the start of s: its length, or 0 when
// it stays as written. A character reference is taken whatever its value,
// wrapping past 32 bits; *nul is set when it decodes to NUL.
size_t DecodeLooseEntity(std::string_view s, std::string& out, bool* nul) {
  if (s.size() > 1 && s[1] == '#') {
    const bool hex = s.size() > 2 && s[2] == 'x';
    uint32_t cp = 0;
    size_t i = hex ? 3 : 2;
    const size_t first = i;
    // Unlike the strict reading, this has no limit on length, so leading zeros do no harm.
    for (; i < s.size() && s[i] != ';'; ++i) {
      const char c = s[i];
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<uint32_t>(c - '0');
      } else if (hex && (c | ' ') >= 'a' && (c | ' ') <= 'f') {
        d = static_cast<uint32_t>((c | ' ') - 'a' + 10);
      } else {
        return 0;
      }
      // Unsigned arithmetic wraps in a defined way: "&#4294967361;" is 2^32 + 65 and decodes to
      // 'A'.
      cp = cp * (hex ? 16 : 10) + d;
    }
    if (i == first || i >= s.size()) return 0;
    // Also reached by a value that wraps to zero, such as 4294967296. Nothing is appended; the
    // caller ends the text here.
    if (cp == 0) {
      *nul = true;
      return i + 1;
    }
    AppendUtf8(out, cp);
    return i + 1;
  }
  for (const auto& [n, c] : kNamedEntities) {
    // The size check comes first because s may end inside the entity. For "&lt;" n has 2 bytes,
    // the ';' is at index 3 and 4 is returned.
    if (s.size() > n.size() + 1 && s.substr(1, n.size()) == n && s[n.size() + 1] == ';') {
      out.push_back(c);
      return n.size() + 2;
    }
  }
  return 0;
}

}  // namespace

// `first` matters in the strict reading only, where a digit, '-' or '.' may continue a name but
// not start it. "<1a>" thus has an empty name when strict and the name 1a when loose.
bool XmlScanner::NameEnds(char c, bool first) const {
  if (!strict_names_) return IsNameEnd(c);
  const bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
                     static_cast<unsigned char>(c) >= 0x80;
  return !(start || (!first && ((c >= '0' && c <= '9') || c == '-' || c == '.')));
}

Error XmlTooDeep() { return MakeError("XML nested deeper than %d levels", kMaxXmlDepth); }

Error XmlScanner::ErrorAt(std::string_view msg, size_t at) const {
  at = std::min(at, data_.size());
  const size_t from = std::min(line_origin_, at);
  const int64_t line = 1 + std::count(data_.begin() + static_cast<ptrdiff_t>(from),
                                      data_.begin() + static_cast<ptrdiff_t>(at), '\n');
  return MakeError("XML syntax error on line %d: %s", line, msg);
}

// The pointer difference works because name_ is a view into data_.
Error XmlScanner::ErrorAtName(std::string_view msg) const {
  return ErrorAt(msg, static_cast<size_t>(name_.data() - data_.data()));
}

// Ends the scan: with pos_ at the end and no end tag pending, a further Next() gives kEof and not
// a second error. fault_ and error_ stay, so a caller that shares the scanner can still find out
// why. For kTooDeep msg and line_at are ignored.
XmlScanner::Kind XmlScanner::Fail(Fault fault, size_t at, std::string_view msg, size_t line_at) {
  fault_ = fault;
  fault_at_ = at;
  error_ = fault == Fault::kTooDeep ? XmlTooDeep() : ErrorAt(msg, line_at);
  pending_end_ = false;
  pos_ = data_.size();
  return kError;
}

Error XmlScanner::UnexpectedEof() const { return ErrorAt("unexpected EOF", data_.size()); }

XmlScanner::Kind XmlScanner::Next() {
  // The start token was given out by the last call. Its end is an empty token at the same place,
  // and name_ still holds the element's name.
  if (pending_end_) {  // the end of a self-closing element
    pending_end_ = false;
    begin_ = end_;
    open_.pop_back();
    return kEnd;
  }
  // A loop, not a call per comment: a run of a million comments must not
  // cost a million stack frames.
  for (;;) {
    // Elements may still be open here; whether that is an error is the caller's to decide, from
    // depth().
    if (pos_ >= data_.size()) {
      begin_ = end_ = data_.size();
      return kEof;
    }
    if (data_[pos_] != '<') {
      // Text runs to the next '<' or the end of the input. A comment or CDATA section within it
      // splits it, so one element's text can come as several tokens.
      const void* lt = std::memchr(data_.data() + pos_, '<', data_.size() - pos_);
      const size_t end =
          lt ? static_cast<size_t>(static_cast<const char*>(lt) - data_.data()) : data_.size();
      text_ = data_.substr(pos_, end - pos_);
      cdata_ = false;
      begin_ = pos_;
      end_ = pos_ = end;
      return kText;
    }
    Kind kind;
    // PlainTag has to leave the state untouched when it gives up, as Markup starts again from
    // pos_. When both return false a comment, instruction or declaration was passed over, and the
    // loop goes on behind it.
    if (PlainTag(kind) || Markup(kind)) return kind;
  }
}

// Most tags of a large reply are "<name>", "<name/>" or "</name>" closing
// the open element: those are read here, a table lookup per name byte (an
// end tag is compared with the open name). Anything else (attributes,
// blanks, a mismatch, an odd name byte, any fault) is left to Markup, which
// reads the tag again from its start, so every token and error comes out as
// Markup alone gives it.
inline XmlScanner::Plain XmlScanner::PlainTagAt(size_t at) const {
  const char* const base = data_.data();
  const size_t size = data_.size();
  Plain p;
  if (at + 1 < size && base[at + 1] == '/') {
    // Returned as it was made, p tells the caller that this is no plain tag.
    if (open_.empty()) return p;
    const std::string_view open = open_.back();
    // Where the '>' has to be if the tag closes the open element. For "</ab>" at 10 that is 14,
    // and the next token starts at 15. Testing this byte first rejects most longer or shorter
    // names without comparing them.
    const size_t close = at + 2 + open.size();
    if (close >= size || base[close] != '>') return p;
    // Names are short: a byte loop costs less than a call to memcmp.
    for (size_t k = 0; k < open.size(); ++k)
      if (base[at + 2 + k] != open[k]) return p;
    p.kind = Plain::kEnd;
    p.name_at = at + 2;
    p.name_size = open.size();
    p.next = close + 1;
    return p;
  }
  size_t i = at + 1;
  if (i >= size || !kNameStart[static_cast<unsigned char>(base[i])]) return p;
  ++i;
  while (i < size && kNameByte[static_cast<unsigned char>(base[i])]) ++i;
  if (i >= size) return p;
  p.name_at = at + 1;
  p.name_size = i - at - 1;
  if (base[i] == '>') {
    p.kind = Plain::kStart;
    p.next = i + 1;
  } else if (base[i] == '/' && i + 1 < size && base[i + 1] == '>') {
    p.kind = Plain::kEmpty;
    p.next = i + 2;
  }
  return p;
}

// Changes members only once the tag is known to be plain, which lets Markup read the same tag
// afresh.
bool XmlScanner::PlainTag(Kind& kind) {
  const Plain p = PlainTagAt(pos_);
  if (p.kind == Plain::kNone) return false;
  begin_ = pos_;
  name_ = data_.substr(p.name_at, p.name_size);
  if (p.kind == Plain::kEnd) {
    open_.pop_back();
    end_ = markup_end_ = pos_ = p.next;
    kind = kEnd;
    return true;
  }
  // An empty view that still points into data_; without it the attributes of an earlier tag would
  // show up on this one.
  attrs_ = data_.substr(p.name_at + p.name_size, 0);  // none
  // pending_end_ and pos_ are set before Opened, which takes end_ from pos_ and, when the nesting
  // is too deep, resets both through Fail.
  pending_end_ = p.kind == Plain::kEmpty;
  pos_ = p.next;
  kind = Opened();
  return true;
}

// Moves over plain tags and the text between them inside the innermost open element, keeping open_
// in step but giving out no tokens. begin_, end_, name_ and text_ keep their old values until the
// next call of Next().
void XmlScanner::SkipPlainContent() {
  const size_t floor = open_.size();
  // A self-closing element has no content: reading on would run into what follows it. With nothing
  // open there is no element to stay inside.
  if (pending_end_ || floor == 0) return;
  const char* const base = data_.data();
  const size_t size = data_.size();
  for (size_t at = pos_; at < size;) {
    // Text between tags is mostly short: a few bytes by hand before memchr.
    for (const size_t near = std::min(size, at + 16); at < near && base[at] != '<';) ++at;
    // pos_ moves only past whole tags, so text in front of the place where the skip stops is still
    // there for Next().
    if (at == size) return;  // text to the end: Next() reads it
    if (base[at] != '<') {
      const void* lt = std::memchr(base + at, '<', size - at);
      if (!lt) return;
      at = static_cast<size_t>(static_cast<const char*>(lt) - base);
    }
    const Plain p = PlainTagAt(at);
    // Stops at what Markup has to read, at the end tag of the element the skip began in, and at a
    // start tag that would exceed the depth limit, so that Next() reports these. A self-closing
    // tag counts as a level for the limit too.
    if (p.kind == Plain::kNone || (p.kind == Plain::kEnd && open_.size() == floor) ||
        (p.kind != Plain::kEnd && open_.size() >= static_cast<size_t>(kMaxXmlDepth)))
      return;
    if (p.kind == Plain::kEnd) {
      open_.pop_back();
    } else if (p.kind == Plain::kStart) {
      // Only a start tag with content to come is pushed; a self-closing one opens and closes at
      // once.
      open_.emplace_back(base + p.name_at, p.name_size);
    }
    markup_end_ = pos_ = at = p.next;
  }
}

// Returns true with kind set when there is a token or a fault, and false when it passed over
// something that gives no token.
bool XmlScanner::Markup(Kind& kind) {
  const std::string_view rest = data_.substr(pos_);
  const size_t at = pos_;
  const size_t size = data_.size();
  begin_ = at;
  // `from` steps over the opening characters, so they cannot serve as part of the close: "<!-->"
  // does not end its own comment, nor "<?>" its own instruction.
  auto skip_past = [&](std::string_view close, size_t from) -> bool {
    const size_t e = data_.find(close, at + from);
    if (e == std::string_view::npos) return false;
    markup_end_ = pos_ = e + close.size();
    return true;
  };
  if (rest.starts_with("<!--")) {
    if (skip_past("-->", 4)) return false;
    kind = Fail(Fault::kComment, at, "unexpected EOF", size);
    return true;
  }
  // Has to be tested before the general "<!" below, which would take the section for a
  // declaration.
  if (rest.starts_with("<![CDATA[")) {
    const size_t e = data_.find("]]>", at + 9);
    if (e == std::string_view::npos) {
      kind = Fail(Fault::kCdata, at, "unexpected EOF in CDATA section", size);
      return true;
    }
    text_ = data_.substr(at + 9, e - at - 9);
    cdata_ = true;
    end_ = markup_end_ = pos_ = e + 3;
    kind = kText;
    return true;
  }
  if (rest.starts_with("<?")) {
    if (skip_past("?>", 2)) return false;
    kind = Fail(Fault::kInstruction, at, "unexpected EOF", size);
    return true;
  }
  if (rest.starts_with("<!")) {  // DOCTYPE and the like
    // A DOCTYPE inside an element is refused unless the scanner skips all declarations.
    const bool skip =
        decl_ == Declarations::kSkip || (decl_ == Declarations::kDoctypeOutsideElements &&
                                         open_.empty() && rest.starts_with("<!DOCTYPE"));
    if (!skip) {
      kind = Fail(Fault::kDeclaration, at, "markup declaration is not accepted", at);
      return true;
    }
    // Skipped to the matching '>'.
    int depth = 0;
    char quote = 0;
    // The '<' at `at` makes the depth 1. In <!DOCTYPE a [<!ENTITY b "x>">]> the inner '<' makes it
    // 2, the quoted '>' is ignored, and the last two bring it back to 0.
    for (size_t i = at; i < size; ++i) {
      const char c = data_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '<') {
        ++depth;
      } else if (c == '>' && --depth == 0) {
        markup_end_ = pos_ = i + 1;
        return false;
      }
    }
    kind = Fail(Fault::kDeclaration, at, "unexpected EOF", size);
    return true;
  }
  const bool end = rest.starts_with("</");
  size_t i = at + (end ? 2 : 1);
  const size_t name_start = i;
  while (i < size && !NameEnds(data_[i], i == name_start)) ++i;
  auto skip_space = [&] {
    while (i < size && IsSpace(data_[i])) ++i;
  };
  if (i == name_start) {
    if (end) {
      // Moves the fault's offset past the blanks, to the byte where a name was expected.
      skip_space();
      kind = Fail(Fault::kEndName, i, "expected element name after </", at);
    } else {
      kind = Fail(Fault::kStartName, i, "expected element name after <", at);
    }
    return true;
  }
  name_ = data_.substr(name_start, i - name_start);
  if (end) {
    // The strict reading judges the name before it looks for the '>'. For "</b" at the end of the
    // input inside <a> it reports a mismatch, where the loose one reports an unfinished tag.
    if (strict_names_ && !open_.empty() && open_.back() != name_) {
      kind = Fail(Fault::kMismatch, i, Strf("element <%s> closed by </%s>", open_.back(), name_),
                  name_start);
      return true;
    }
    skip_space();
    if (i >= size) {
      kind = Fail(Fault::kEndTag, i, "unexpected EOF", size);
    } else if (data_[i] != '>') {
      kind = Fail(Fault::kEndTag, i, Strf("invalid characters between </%s and >", name_), i);
    } else if (!open_.empty() && open_.back() != name_) {
      // Only the loose reading gets here, with the '>' already seen, so the fault lies just past
      // it.
      kind = Fail(Fault::kMismatch, i + 1,
                  Strf("element <%s> closed by </%s>", open_.back(), name_), name_start);
    } else {
      // An end tag with nothing open is the caller's to judge.
      if (!open_.empty()) open_.pop_back();
      end_ = markup_end_ = pos_ = i + 1;
      kind = kEnd;
    }
    return true;
  }
  // Attributes are checked and kept as written; quoted values may hold
  // anything but their quote.
  const size_t attrs_start = i;
  // A strict name can stop at a byte that neither continues a name nor may follow one, as the '$'
  // in "<a$b>". In the loose reading both tests are the same, so this cannot happen.
  if (strict_names_ && i < size && !IsNameEnd(data_[i])) {
    kind = Fail(Fault::kStartTag, i, Strf("invalid character in element name %s", name_), i);
    return true;
  }
  // Each turn reads one attribute, or the end of the tag. `before` tells whether a blank came
  // first: in <a b="1"c="2"> there is none before c, and the tag is refused.
  for (;;) {
    const size_t before = i;
    skip_space();
    if (i >= size) {
      kind = Fail(Fault::kStartTag, i, "unexpected EOF", size);
      return true;
    }
    const char c = data_[i];
    if (c == '>' || c == '/') {
      if (c == '/') {
        if (i + 1 >= size) {
          kind = Fail(Fault::kStartTag, i, "unexpected EOF", size);
          return true;
        }
        if (data_[i + 1] != '>') {
          kind = Fail(Fault::kStartTag, i, "expected /> in element", i);
          return true;
        }
        // Next() gives the end token on its next call; Opened has to push the name first, as that
        // call pops it.
        pending_end_ = true;
      }
      // The view keeps the blanks in front of the attributes and leaves out the closing '>' or
      // "/>".
      attrs_ = data_.substr(attrs_start, i - attrs_start);
      pos_ = i + (c == '/' ? 2 : 1);
      kind = Opened();
      return true;
    }
    if (i == before) {
      kind = Fail(Fault::kAttributeName, i, "expected blank before attribute in element", i);
      return true;
    }
    const size_t attr_start = i;
    while (i < size && !NameEnds(data_[i], i == attr_start)) ++i;
    if (i == attr_start) {
      kind = Fail(Fault::kAttributeName, i, "expected attribute name in element", i);
      return true;
    }
    skip_space();
    if (i >= size) {
      kind = Fail(Fault::kAttribute, i, "unexpected EOF", size);
      return true;
    }
    if (data_[i] != '=') {
      kind = Fail(Fault::kAttribute, i, "attribute name without = in element", i);
      return true;
    }
    ++i;
    // Blanks are accepted on both sides of the '='.
    skip_space();
    if (i >= size) {
      kind = Fail(Fault::kAttribute, i, "unexpected EOF", size);
      return true;
    }
    const char q = data_[i];
    if (q != '"' && q != '\'') {
      kind = Fail(Fault::kAttribute, i, "unquoted or missing attribute value in element", i);
      return true;
    }
    // Only the same quote closes the value, so '<', '>' and the other quote may stand in it.
    const size_t close = data_.find(q, i + 1);
    if (close == std::string_view::npos) {
      kind = Fail(Fault::kAttribute, i, "unexpected EOF", size);
      return true;
    }
    i = close + 1;
  }
}

// pos_ has to be just past the start tag already, and begin_ at its '<'. With the limit of 256,
// the 256th open element is accepted and the next one refused, self-closing or not.
XmlScanner::Kind XmlScanner::Opened() {
  // The open names are per-level state: this bound keeps them, and every
  // reader that follows the nesting, small.
  if (open_.size() >= static_cast<size_t>(kMaxXmlDepth))
    return Fail(Fault::kTooDeep, begin_, "", 0);
  open_.push_back(name_);
  end_ = markup_end_ = pos_;
  return kStart;
}

// Appends to out without clearing it, so the tokens of a split text can be joined. On a bad entity
// out keeps what was decoded before it.
Result<void> XmlScanner::AppendText(std::string& out) const {
  const std::string_view t = text_;
  // Most text holds neither a CR nor an entity and is copied in one go. In a CDATA section '&' is
  // an ordinary character, so only a CR matters there.
  const bool plain =
      !std::memchr(t.data(), '\r', t.size()) && (cdata_ || !std::memchr(t.data(), '&', t.size()));
  if (plain) {
    out.append(t);
    return Ok();
  }
  for (size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (c == '\r') {  // CR LF and a lone CR both read as LF
      out.push_back('\n');
      i += (i + 1 < t.size() && t[i + 1] == '\n') ? 2 : 1;
    } else if (c == '&' && !cdata_) {
      const size_t len = DecodeEntity(t.substr(i), out);
      if (len == 0) {
        // The error shows at most 16 bytes of the input. "&nope;" is shown whole, while "&foo bar"
        // is cut at the blank and marked as having no semicolon.
        const std::string_view bad = t.substr(i, 16);
        const size_t semi = bad.find(';');
        const std::string shown =
            semi == std::string_view::npos
                ? std::string(bad.substr(0, bad.find_first_of(" \t\r\n<"))) + " (no semicolon)"
                : std::string(bad.substr(0, semi + 1));
        // Qualified because the member Fail hides the function of the same name in the namespace.
        // text_ is a view into data_, so the pointers give the offset for the line number.
        return qos::Fail(ErrorAt("invalid character entity " + shown,
                                 static_cast<size_t>(t.data() + i - data_.data())));
      }
      i += len;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return Ok();
}

// Cannot fail: what does not decode is kept as written.
void XmlScanner::AppendLooseText(std::string& out) const {
  const std::string_view t = text_;
  for (size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (c == '\r') {
      out.push_back('\n');
      i += (i + 1 < t.size() && t[i + 1] == '\n') ? 2 : 1;
    } else if (c == '&' && !cdata_) {
      bool nul = false;
      const size_t len = DecodeLooseEntity(t.substr(i), out, &nul);
      // A reference to NUL ends this token's text; what follows it in the token is dropped.
      if (nul) return;
      if (len == 0) {
        // Takes only the '&' itself, so the bytes after it are read as ordinary text.
        out.push_back(c);
        ++i;
      } else {
        i += len;
      }
    } else {
      out.push_back(c);
      ++i;
    }
  }
}

// Cuts at the first colon: "nc:data" gives "data", and a name without a prefix comes back whole.
std::string_view LocalName(std::string_view name) {
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// To be called right after the start token, while the element is counted in depth(). A
// self-closing element works too, as its end token is still to come.
Result<void> SkipElement(XmlScanner& s) {
  const size_t outer = s.depth() - 1;
  for (;;) {
    switch (s.Next()) {
      case XmlScanner::kStart:
      case XmlScanner::kText:
        break;
      case XmlScanner::kEnd:
        // Ends of nested elements leave a greater depth. For an element at depth 3 outer is 2,
        // which only its own end tag brings about.
        if (s.depth() == outer) return Ok();
        break;
      case XmlScanner::kEof:
        return Fail(s.UnexpectedEof());
      case XmlScanner::kError:
        return Fail(s.error());
    }
  }
}

// Child elements are skipped with their text, and the element's own pieces are joined:
// <a>x<b>y</b>z</a> gives "xz". out is cleared first, so a caller may use one string again for
// many elements.
Result<void> ReadOwnText(XmlScanner& s, std::string& out) {
  out.clear();
  return ReadContent(
      s, [&](std::string_view) { return SkipElement(s); },
      [&](XmlScanner& sc) { return sc.AppendText(out); });
}

}  // namespace qos
