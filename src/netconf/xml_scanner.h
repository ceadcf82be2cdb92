// The agent's one XML tokenizer: forward-only over text it does not own, for
// reading what a switch sends in one pass without building a tree. Tags must
// nest and close by name (the scanner keeps the open names, at most
// kMaxXmlDepth of them); entities are checked when text is decoded.
//
// Errors of the data readers read "XML syntax error on line %d: %s"; an
// element more than kMaxXmlDepth levels deep fails with "XML nested deeper
// than 256 levels". Readers that word their errors otherwise (the envelope
// scan, the hello) do so from fault() and fault_at().
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qos {

// How deep XML from a switch may nest, for every reader of it. Real replies
// nest under 20 levels.
inline constexpr int kMaxXmlDepth = 256;
Error XmlTooDeep();  // "XML nested deeper than 256 levels"

// Tokens in document order; names are views into the scanned text. Comments
// and processing instructions are skipped; a self-closing element gives
// kStart then kEnd.
class XmlScanner {
 public:
  enum Kind { kStart, kEnd, kText, kEof, kError };
  // What "<!" markup other than a comment or CDATA section (a DOCTYPE) gets.
  enum class Declarations {
    kSkip,                    // stepped over anywhere
    kDoctypeOutsideElements,  // a DOCTYPE before or after the root stepped over
    kRefuse,
  };
  // Why kError came.
  enum class Fault {
    kNone,
    kStartName,      // "<" without an element name
    kStartTag,       // a start tag cut short or not closed by ">" or "/>"
    kAttributeName,  // something else where an attribute name should start
    kAttribute,      // a broken attribute
    kEndName,        // "</" without an element name
    kEndTag,         // an end tag not closed by ">"
    kMismatch,       // an end tag closing another element
    kComment,        // not terminated
    kCdata,          // not terminated
    kInstruction,    // a processing instruction not terminated
    kDeclaration,    // refused, or not terminated
    kTooDeep,
  };

  // With strict_names, element and attribute names hold only XML name
  // characters (any byte from 0x80 counts as one).
  explicit XmlScanner(std::string_view data, Declarations decl = Declarations::kSkip,
                      bool strict_names = false)
      : data_(data), decl_(decl), strict_names_(strict_names) {}

  Kind Next();
  // Steps over the content of the innermost open element for a reader that
  // only follows the nesting: text and plain tags are consumed as Next()
  // would read them, up to that element's end tag or the first token that
  // is anything else, which Next() then reads. The tokens stepped over are
  // not returned.
  void SkipPlainContent();
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  std::string_view name() const { return name_; }  // of kStart and kEnd
  // Byte offsets of the token just read: '<' of a tag, the first byte of
  // text, just past a tag; a self-closing element's kEnd is empty, at the
  // end of its start tag. After kError, begin() is where the failing markup
  // starts.
  size_t begin() const { return begin_; }
  size_t end() const { return end_; }
  // Just past the last markup read or stepped over (0 before any).
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  size_t markup_end() const { return markup_end_; }
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  size_t depth() const { return open_.size(); }  // elements open
  // The innermost open element's name ("" at the top level).
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  std::string_view open_name() const { return open_.empty() ? std::string_view() : open_.back(); }
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  bool cdata() const { return cdata_; }  // of kText
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  std::string_view raw_text() const { return text_; }  // of kText: as written
  // The attributes of the kStart just read, as written: f(name, raw value).
  template <class F>
  void ForEachAttribute(F&& f) const;

  Result<void> AppendText(std::string& out) const;  // of kText: decoded
  // Decoded as a lenient DOM reader does: an unknown or broken entity stays
  // as written, a character reference is taken as it comes, and the text
  // ends at a decoded NUL.
  void AppendLooseText(std::string& out) const;

  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  Error error() const { return error_; }  // after kError
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  Fault fault() const { return fault_; }
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  size_t fault_at() const { return fault_at_; }  // the byte the fault was seen at
  Error UnexpectedEof() const;
  // A syntax error at the name just read.
  Error ErrorAtName(std::string_view msg) const;
  // Lines in errors count from this offset (0 at first): a reader of one
  // part of the text words its errors as if it had been handed that part.
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  void set_line_origin(size_t at) { line_origin_ = at; }

 private:
  Kind Fail(Fault fault, size_t at, std::string_view msg, size_t line_at);
  Error ErrorAt(std::string_view msg, size_t at) const;
  // A tag at `at` that needs none of Markup's cases: its kind, name and the
  // offset just past it; kNone otherwise. Offsets, not views: a view the
  // caller copies whole right after its two halves were written stalls the
  // load, once for every tag.
  struct Plain {
    enum Kind { kNone, kStart, kEmpty, kEnd } kind = kNone;
    size_t name_at = 0;
    size_t name_size = 0;
    size_t next = 0;  // just past the tag; a start tag's attributes (none) end here
  };
  Plain PlainTagAt(size_t at) const;
  bool PlainTag(Kind& kind);  // false: not a plain tag, nothing read
  bool Markup(Kind& kind);    // false: markup stepped over
  Kind Opened();              // a start tag was read
  bool NameEnds(char c, bool first) const;

  std::string_view data_;
  Declarations decl_;
  bool strict_names_;
  size_t pos_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t markup_end_ = 0;
  std::string_view name_;
  std::string_view text_;
  std::string_view attrs_;  // of the last start tag, after its name
  bool cdata_ = false;
  bool pending_end_ = false;
  std::vector<std::string_view> open_;
  Fault fault_ = Fault::kNone;
  size_t fault_at_ = 0;
  size_t line_origin_ = 0;
  Error error_;
};

// The part of a name after its prefix (a qualified name has at most one ':').
std::string_view LocalName(std::string_view name);

// Reads the content of the element whose kStart was just read, through its
// end tag: on_child(name) for each child element (it must read the child
// through its end tag, e.g. by SkipElement), text handed to on_text(scanner).
// The one loop every reader of children goes through.
template <class OnChild, class OnText>
Result<void> ReadContent(XmlScanner& s, OnChild&& on_child, OnText&& on_text);
template <class OnChild>
Result<void> ForEachChild(XmlScanner& s, OnChild&& on_child) {
  return ReadContent(s, on_child, [](XmlScanner&) -> Result<void> { return Ok(); });
}
// The rest of the element just started, read and dropped; no recursion.
Result<void> SkipElement(XmlScanner& s);
// The rest of the element just started: its own text decoded into out
// (replacing it), child elements skipped.
Result<void> ReadOwnText(XmlScanner& s, std::string& out);

template <class OnChild, class OnText>
Result<void> ReadContent(XmlScanner& s, OnChild&& on_child, OnText&& on_text) {
  for (;;) {
    switch (s.Next()) {
      case XmlScanner::kStart:
        if (auto done = on_child(s.name()); !done) return done;
        break;
      case XmlScanner::kText:
        if (auto done = on_text(s); !done) return done;
        break;
      case XmlScanner::kEnd:
        return Ok();
      case XmlScanner::kEof:
        return Fail(s.UnexpectedEof());
      case XmlScanner::kError:
        return Fail(s.error());
    }
  }
}

template <class F>
void XmlScanner::ForEachAttribute(F&& f) const {
  // The attributes were checked when the tag was read.
  std::string_view a = attrs_;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (;;) {
    while (!a.empty() && blank(a.front())) a.remove_prefix(1);
    const size_t eq = a.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view attr = a.substr(0, eq);
    while (!attr.empty() && blank(attr.back())) attr.remove_suffix(1);
    a.remove_prefix(eq + 1);
    while (!a.empty() && blank(a.front())) a.remove_prefix(1);
    if (a.empty()) return;
    const size_t close = a.find(a.front(), 1);
    if (close == std::string_view::npos) return;
    f(attr, a.substr(1, close - 1));
    a.remove_prefix(close + 1);
  }
}

}  // namespace qos
