// buildURL, form encoding of query strings, origins and redirect targets.
#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <vector>

#include "http/client.h"

namespace qos {
namespace {

// Returns -1 for a byte that is no hex digit, which lets QueryUnescape tell a broken escape from
// the digit 0.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding; nullopt on a broken %-escape.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // An escape needs two bytes after the '%'. For "%41" i + 2 is 2 and the size 3, so it
      // decodes to 4 * 16 + 1 = 65, 'A'; "%4" has size 2 and fails the whole string.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// key -> values in their order of appearance. Pairs that do not decode, and
// pairs with a ';' in the key, are dropped.
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view query) {
  std::map<std::string, std::vector<std::string>> values;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The npos case has to be split off: npos + 1 wraps to 0, which would hand back the same query
    // and loop for ever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Just the part before the first '=' is searched, so "a;b=1" is dropped while "a=1;2" keeps
    // its value "1;2".
    if (pair.empty() || pair.substr(0, pair.find('=')).find(';') != std::string_view::npos)
      continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    // A pair without '=' gets an empty value, so BuildUrl writes "flag" back as "flag=".
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    values[*key].push_back(*value);
  }
  return values;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned so that c >> 4 stays within 0..15 for bytes above 0x7F. The UTF-8
  // pair C3 A9 comes out as "%C3%A9".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string UrlOrigin(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  std::string parts[3];
  const CURLUPart which[3] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
  for (int i = 0; i < 3; ++i) {
    char* part = nullptr;
    if (curl_url_get(u.get(), which[i], &part, CURLU_DEFAULT_PORT) != CURLUE_OK) return "";
    // curl allocated the text, so it is copied here and then released with curl_free.
    parts[i] = part;
    curl_free(part);
  }
  std::string origin = parts[0] + "://" + parts[1] + ":" + parts[2];
  for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

namespace {
using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string UrlText(CURLU* u) {
  char* text = nullptr;
  if (curl_url_get(u, CURLUPART_URL, &text, 0) != CURLUE_OK) return "";
  std::string out = text;
  curl_free(text);
  return out;
}
}  // namespace

// Setting a URL on a handle that already holds one makes curl resolve the new text against it, so
// the base must be set first. With a base path of /a/b, the location "c" ends at /a/c.
std::string ResolveUrl(const std::string& base, const std::string& location) {
  UrlHandle u(curl_url(), &curl_url_cleanup);
  // The flags curl itself follows a Location with.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) !=
          CURLUE_OK)
    return "";
  return UrlText(u.get());
}

std::string UrlForDisplay(const std::string& url) {
  UrlHandle u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  // Setting a part to nullptr removes it from the handle. A URL that does not parse has already
  // returned "", so its raw text is not shown.
  for (CURLUPart part :
       {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
    curl_url_set(u.get(), part, nullptr, 0);
  return UrlText(u.get());
}

Result<std::string> BuildUrl(const std::string& base_url, const HttpParams& params) {
  if (params.empty()) return base_url;
  // curl's parser says whether the URL is well formed; the text itself is then
  // kept as written apart from its query.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return Fail(MakeError("构建URL失败: %w", Error("out of memory")));
  // The flag accepts schemes curl cannot transfer, so the check is about the URL's form alone.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base_url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Fail(MakeError("构建URL失败: %w", Error(curl_url_strerror(rc))));

  // The fragment is split off before '?' is looked for, since a '?' after '#' belongs to the
  // fragment: "/p#x?y" has no query, and adding k=v gives "/p?k=v#x?y".
  const size_t hash = base_url.find('#');
  const std::string_view before_fragment = std::string_view(base_url).substr(0, hash);
  const size_t qmark = before_fragment.find('?');
  std::string_view query;
  if (qmark != std::string_view::npos) query = before_fragment.substr(qmark + 1);

  auto values = ParseQuery(query);
  // Assigning a one-element list drops all earlier values of that key. "b=2&a=1&a=3" with b set to
  // 9 becomes "a=1&a=3&b=9".
  for (const auto& [k, v] : params) values[k] = {v};
  std::string encoded;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!encoded.empty()) encoded.push_back('&');
      encoded += QueryEscape(k);
      encoded.push_back('=');
      encoded += QueryEscape(v);
    }
  }
  // params is not empty here, so encoded holds at least one pair and the '?' is never left
  // dangling.
  std::string out(before_fragment.substr(0, qmark));
  out.push_back('?');
  out += encoded;
  if (hash != std::string::npos) out += base_url.substr(hash);
  return out;
}

}  // namespace qos
