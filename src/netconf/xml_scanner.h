// A forward-only XML scanner over text it does not own, for reading replies
// in one pass without building a tree. Well-formedness is checked as far as
// reading needs: tags must nest and close by name, entities must be known.
// Errors read "XML syntax error on line %d: %s"; an element more than
// kMaxXmlDepth levels deep fails with "XML nested deeper than 256 levels",
// which bounds the recursion of every reader built on the scanner.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qos {

// How deep XML from a switch may nest, for every reader of it. Real replies
// nest under 20 levels.
inline constexpr int kMaxXmlDepth = 256;
Error XmlTooDeep();  // "XML nested deeper than 256 levels"

// Tokens in document order; names are views into the scanned text. Comments,
// processing instructions and a DOCTYPE are skipped; a self-closing element
// gives kStart then kEnd.
class XmlScanner {
 public:
  enum Kind { kStart, kEnd, kText, kEof, kError };
  explicit XmlScanner(std::string_view data) : data_(data) {}

  Kind Next();
  std::string_view name() const { return name_; }  // of kStart and kEnd
  MaybeError AppendText(std::string& out) const;   // of kText: decoded
  // Checks that the kEnd just read closes `open`.
  MaybeError CheckEnd(std::string_view open) const;
  Error error() const { return error_; }  // after kError
  bool too_deep() const { return tooDeep_; }  // kError came from the depth bound
  Error UnexpectedEof() const;
  // A syntax error at the name just read.
  Error ErrorAtName(std::string_view msg) const;

 private:
  Kind Fail(std::string_view msg, size_t at);
  Error ErrorAt(std::string_view msg, size_t at) const;
  std::optional<Kind> Markup();  // nullopt: markup skipped
  Kind Opened();  // a start tag was read

  std::string_view data_;
  size_t pos_ = 0;
  std::string_view name_;
  std::string_view text_;
  bool cdata_ = false;
  bool pendingEnd_ = false;
  int depth_ = 0;  // elements open
  bool tooDeep_ = false;
  Error error_;
};

std::string_view LocalName(std::string_view name);
// Reads the rest of the element `open`: its own text into out (replacing
// it), child elements skipped.
MaybeError ReadOwnText(XmlScanner& s, std::string_view open, std::string& out);
MaybeError SkipElement(XmlScanner& s, std::string_view open);

// The depth error when text nests deeper than kMaxXmlDepth, and nothing for
// any other fault: for text a DOM parser reads next, which reports those.
MaybeError CheckXmlDepth(std::string_view text);

}  // namespace qos
