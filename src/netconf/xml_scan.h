// A shallow scan of one XML message: the root element's name and attributes
// and the byte ranges of its direct children, without building a tree. It
// runs the agent's XML tokenizer (xml_scanner.h) over the whole message, so
// nesting, tags and depth are checked as for every other reader; character
// data and entities are not examined: whoever reads a child's content
// decodes it.
//
// It lets a session route a reply of any size by its message-id and hand the
// raw content of <data> on with one pass and no copy of the tree; a caller
// that decodes that content gives a DataReader, which reads it in the same
// pass.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "netconf/xml_scanner.h"

namespace qos {

struct XmlChild {
  std::string name;               // as written, prefix included
  std::size_t begin = 0;          // offset of '<' of the start tag
  std::size_t content_begin = 0;  // just past the start tag
  std::size_t content_end = 0;    // offset of '<' of the end tag (content_begin for <x/>)
  std::size_t end = 0;            // just past the end tag
};

struct XmlEnvelope {
  std::string root;                                             // as written
  std::vector<std::pair<std::string, std::string>> attributes;  // raw values, in order
  std::vector<XmlChild> children;
};

// Fails with "XML syntax error at byte %d: %s" on a broken message, and with
// "XML nested deeper than 256 levels" past kMaxXmlDepth. A DOCTYPE is
// refused: NETCONF messages carry none.
Result<XmlEnvelope> ScanEnvelope(std::string_view text);

// Reads the content of a reply's <data> as the envelope scan goes by it, so
// that a reply that is decoded is tokenized once.
class DataReader {
 public:
  virtual ~DataReader() = default;
  // Called with s just past the start tag of the content's first element;
  // reads on through that element's end tag, or stops at its own failure,
  // which is its to keep. `rest` is the message from that element's '<' on.
  // Lines in s's errors count from the start of the content, as for a
  // reader handed the content alone. The scan then goes on from where the
  // reader stopped: a broken message fails the scan with the scan's own
  // error, whatever the reader made of it.
  virtual void ReadTop(XmlScanner& s, std::string_view rest) = 0;
};

// ScanEnvelope in two steps, for a session that picks the reader of a
// reply's data by the message-id on its root. Errors are ScanEnvelope's, in
// the same order.
class EnvelopeScan {
 public:
  explicit EnvelopeScan(std::string_view text)
      : text_(text), s_(text, XmlScanner::Declarations::kRefuse) {}
  // The prolog and the root's start tag: envelope() then holds the root's
  // name and attributes.
  Result<void> ReadRoot();
  // The rest of the message: the root's children go into envelope(). The
  // content of the root's first child that is not an rpc-error goes
  // through reader, when there is one, that child is a data element and
  // its content holds an element.
  Result<void> ReadRest(DataReader* reader = nullptr);
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  XmlEnvelope& envelope() { return envelope_; }

 private:
  std::string_view text_;
  XmlScanner s_;
  XmlEnvelope envelope_;
};

}  // namespace qos
