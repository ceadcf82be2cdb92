/*
 * Walks an XML message with XmlScanner and records the root's name and attributes and the byte
 * range of each direct child, turning the scanner's faults into errors that carry a byte offset.
 * ReadRoot has to come first: it leaves the scanner just past the root's start tag, where ReadRest
 * takes over and follows the depth back to zero. On the way ReadRest may lend the same scanner to
 * a DataReader, so both share one position and one fault state. Epilog then checks that nothing
 * but blanks, comments and the like follows the root.
 */
#include "netconf/xml_scan.h"

#include <cstdint>

#include "base/strf.h"

namespace qos {

namespace {

using Fault = XmlScanner::Fault;

// Where in the message a fault was met: the wording differs.
enum class Part { kProlog, kContent, kEpilog };

Error SyntaxError(std::size_t at, const std::string& what) {
  return MakeError("XML syntax error at byte %d: %s", static_cast<int64_t>(at), what);
}

// Needs a text token that is not blank, since npos would be added to the offset otherwise; callers
// ask IsBlankText first.
std::size_t FirstNonBlank(const XmlScanner& s) {
  return s.begin() + s.raw_text().find_first_not_of(" \t\r\n");
}

// A CDATA section passes whatever it holds, so FirstNonBlank is only reached for plain text, where
// begin() is the offset of the first character.
bool IsBlankText(const XmlScanner& s) {
  return s.cdata() || s.raw_text().find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The order of the checks decides the wording: faults that read the same in any part come first,
// then the epilog's single message, then those that depend on the kind of tag.
Error FaultError(const XmlScanner& s, Part part) {
  switch (s.fault()) {
    case Fault::kTooDeep:
      return XmlTooDeep();
    case Fault::kComment:
    case Fault::kCdata:
    case Fault::kInstruction:
      return SyntaxError(s.begin(),
                         "unterminated comment, CDATA section or processing instruction");
    default:
      break;
  }
  if (part == Part::kEpilog) return SyntaxError(s.begin(), "content after the root element");
  switch (s.fault()) {
    case Fault::kDeclaration:
      return SyntaxError(s.begin(), part == Part::kProlog ? "DOCTYPE is not accepted"
                                                          : "unexpected markup declaration");
    case Fault::kStartName:
      // No name was read for this tag, so the message shows none; the start tag faults below come
      // after the name is set.
      return SyntaxError(s.fault_at(), "malformed start tag");
    case Fault::kStartTag:
    case Fault::kAttributeName:
    case Fault::kAttribute:
      return SyntaxError(s.fault_at(), Strf("malformed start tag <%s>", s.name()));
    case Fault::kEndName:
    case Fault::kEndTag:
      // Before the root an end tag is a start tag without a name.
      if (part == Part::kProlog) return SyntaxError(s.begin() + 1, "malformed start tag");
      return SyntaxError(s.fault_at(), "malformed end tag");
    case Fault::kMismatch:
      return SyntaxError(s.fault_at(), Strf("end tag </%s> closes <%s>", s.name(), s.open_name()));
    // A fault without a wording of its own keeps the scanner's error, which counts lines and not
    // bytes.
    default:
      return s.error();
  }
}

Result<void> Epilog(XmlScanner& s) {
  for (;;) {
    switch (s.Next()) {
      case XmlScanner::kEof:
        return Ok();
      case XmlScanner::kText:
        if (!IsBlankText(s))
          return Fail(SyntaxError(FirstNonBlank(s), "content after the root element"));
        break;
      case XmlScanner::kStart:
      case XmlScanner::kEnd:
        return Fail(SyntaxError(s.begin(), "content after the root element"));
      case XmlScanner::kError:
        return Fail(FaultError(s, Part::kEpilog));
    }
  }
}

}  // namespace

Result<XmlEnvelope> ScanEnvelope(std::string_view text) {
  EnvelopeScan scan(text);
  if (auto root = scan.ReadRoot(); !root) return Fail(root.error());
  if (auto rest = scan.ReadRest(); !rest) return Fail(rest.error());
  return std::move(scan.envelope());
}

Result<void> EnvelopeScan::ReadRoot() {
  XmlScanner& s = s_;
  // Prolog: declaration, comments, processing instructions, blanks.
  for (bool root = false; !root;) {
    switch (s.Next()) {
      case XmlScanner::kStart:
        root = true;
        break;
      case XmlScanner::kText:
        if (!IsBlankText(s))
          return Fail(SyntaxError(FirstNonBlank(s), "text before the root element"));
        break;
      case XmlScanner::kEnd:
        // The scanner lets an end tag with nothing open through, so it is refused here. The offset
        // is that of the '/': "</a>" at byte 0 is reported at byte 1.
        return Fail(SyntaxError(s.begin() + 1, "malformed start tag"));
      case XmlScanner::kEof:
        return Fail(SyntaxError(text_.size(), "no root element"));
      case XmlScanner::kError:
        return Fail(FaultError(s, Part::kProlog));
    }
  }
  // The scanner's name is a view that the next tag replaces, so the envelope keeps a copy.
  envelope_.root = std::string(s.name());
  s.ForEachAttribute([&](std::string_view name, std::string_view value) {
    envelope_.attributes.emplace_back(name, value);
  });
  return Ok();
}

Result<void> EnvelopeScan::ReadRest(DataReader* reader) {
  XmlScanner& s = s_;
  // Where the scan stands to the data element whose content reader reads.
  enum class Data { kAhead, kOpen, kPast } data = reader ? Data::kAhead : Data::kPast;
  // Content: every level is followed, direct children recorded. Inside a
  // child only the nesting matters: its plain content is stepped over in
  // bulk, but for a data element's up to its first element, which the
  // reader starts at.
  while (s.depth() > 0) {
    // The skip stops before the end tag of the element open now, so Next() still reports a child's
    // end. At depth 1 it would run past the children that are to be recorded.
    if (s.depth() >= 2 && data != Data::kOpen) s.SkipPlainContent();
    switch (s.Next()) {
      case XmlScanner::kStart:
        // The depth already counts the element just opened, so 2 means a direct child of the root.
        if (s.depth() == 2) {
          envelope_.children.push_back(
              XmlChild{std::string(s.name()), s.begin(), s.end(), s.end(), s.end()});
          // The first child that is not an rpc-error settles this for good: after <rpc-error/> a
          // <data> is still read, after <ok/> it is not.
          if (data == Data::kAhead && LocalName(s.name()) != "rpc-error")
            data = LocalName(s.name()) == "data" ? Data::kOpen : Data::kPast;
        } else if (data == Data::kOpen) {
          // Set before the reader runs, so a second element in the same data is only scanned.
          data = Data::kPast;
          s.set_line_origin(envelope_.children.back().content_begin);
          reader->ReadTop(s, text_.substr(s.begin()));
          s.set_line_origin(0);
          // After a fault the scanner stands at the end of the text, and the next call would give
          // kEof. Without this check a broken tag would be reported as an element that is not
          // closed.
          if (s.fault() != XmlScanner::Fault::kNone) return Fail(FaultError(s, Part::kContent));
        }
        break;
      case XmlScanner::kEnd:
        // The depth no longer counts the element just closed. For <x/> the end token is empty and
        // lies just past the tag, so content_end equals content_begin.
        if (s.depth() == 1) {
          envelope_.children.back().content_end = s.begin();
          envelope_.children.back().end = s.end();
          // The data element ended without holding an element, so the reader is not called.
          if (data == Data::kOpen) data = Data::kPast;
        }
        break;
      case XmlScanner::kText:
        break;
      case XmlScanner::kEof:
        // markup_end() is just past the last tag, comment or the like, so text trailing after it
        // does not move the offset.
        return Fail(SyntaxError(s.markup_end(), Strf("element <%s> is not closed", s.open_name())));
      case XmlScanner::kError:
        return Fail(FaultError(s, Part::kContent));
    }
  }
  return Epilog(s);
}

}  // namespace qos
