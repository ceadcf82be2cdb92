// A shallow scan of one XML message: the root element's name and attributes
// and the byte ranges of its direct children, without building a tree. It
// runs the agent's XML tokenizer (xml_scanner.h) over the whole message, so
// nesting, tags and depth are checked as for every other reader; character
// data and entities are not examined: whoever reads a child's content
// decodes it.
//
// It lets a session route a reply of any size by its message-id and hand the
// raw content of <data> on with one pass and no copy of the tree.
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

}  // namespace qos
