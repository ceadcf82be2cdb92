#include "netconf/reply_reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/strf.h"

namespace qos {

bool IsNoElement(const Error& err) { return err.root().text() == kNoElementText; }

bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

namespace reply_detail {
namespace {

// Leaf text is kept in the element itself (no separate text nodes), blank-only
// leaves keep their blanks, and indentation between elements is dropped: the
// DOM stays small for tables of 100,000 entries.
constexpr unsigned kParseFlags = pugi::parse_escapes | pugi::parse_eol | pugi::parse_cdata |
                                 pugi::parse_ws_pcdata_single | pugi::parse_embed_pcdata |
                                 pugi::parse_fragment;

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// The value as a Go-quoted string, for parse errors.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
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

// Text of a leaf, fast for the usual single-text leaf.
std::string_view LeafText(const pugi::xml_node& n, std::string& scratch) {
  if (!n.first_child()) return n.value();
  scratch.clear();
  ReadText(n, scratch);
  return scratch;
}

}  // namespace

Result<pugi::xml_node> ParseTop(pugi::xml_document& doc, std::string_view data) {
  pugi::xml_parse_result res = doc.load_buffer(data.data(), data.size(), kParseFlags, pugi::encoding_utf8);
  if (!res) {
    const size_t end = std::min(static_cast<size_t>(std::max<ptrdiff_t>(res.offset, 0)), data.size());
    const int64_t line = 1 + std::count(data.begin(), data.begin() + static_cast<ptrdiff_t>(end), '\n');
    return Fail(Errorf("XML syntax error on line %d: %s", line, res.description()));
  }
  for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) return c;
  }
  return Fail(Error(std::string(kNoElementText)));
}

std::string_view LocalName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

void ReadText(const pugi::xml_node& n, std::string& out) {
  out.assign(n.value());
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
}

MaybeError ParseInt(const pugi::xml_node& n, int64_t& out) {
  std::string scratch;
  const std::string_view raw = Trim(LeafText(n, scratch));
  if (raw.empty()) {
    out = 0;
    return std::nullopt;
  }
  std::string_view digits = raw;
  if (digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range)
    return Errorf("strconv.ParseInt: parsing %s: value out of range", Quote(raw));
  if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty() ||
      (digits.front() == '-' && raw.front() == '+'))
    return Errorf("strconv.ParseInt: parsing %s: invalid syntax", Quote(raw));
  out = v;
  return std::nullopt;
}

MaybeError ParseBool(const pugi::xml_node& n, bool& out) {
  std::string scratch;
  const std::string_view raw = Trim(LeafText(n, scratch));
  if (raw.empty() || raw == "false" || raw == "0") {
    out = false;
  } else if (raw == "true" || raw == "1") {
    out = true;
  } else {
    return Errorf("strconv.ParseBool: parsing %s: invalid syntax", Quote(raw));
  }
  return std::nullopt;
}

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
