// The agent's one HTTP client: POSTs to the central server and the DingTalk
// robot, each answer read whole and judged by its JSON envelope
// {"code": 0, "message": "...", "data": ...}; the HTTP status is not looked at.
//
// All requests share one process-wide client (libcurl, created on first use and
// never destroyed): connections, DNS results and TLS sessions are kept and
// reused across threads; 30 s for a whole exchange, redirects included; no
// proxy, whatever the environment says; TLS peers verified, host name included;
// HTTP/1.1 only; no cookies; gzip asked for and decoded.
//
// What a peer can send is bounded, so a hostile or broken one costs an error,
// never the process:
// - redirects are followed only within the first URL's origin (scheme, host
//   and port; so never from https to http), at most 3 of them, and none for a
//   request with NoRedirects; any other redirect fails the request with
//   "发送HTTP请求失败: redirect not followed: <status> to <target> (<why>)"
//   before anything is sent to the target;
// - an answer body longer than HttpClientSettings::MaxAnswerBytes once
//   decompressed fails with "读取响应体失败: answer body larger than N bytes",
//   as soon as a Content-Length announces it or its bytes pass the bound;
// - an answer nested deeper than 64 arrays and objects is refused (see
//   ParseAnswer in api/answer.h).
// Every function here is safe to call from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <istream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "api/answer.h"
#include "api/json_codec.h"
#include "base/context.h"
#include "base/error.h"
#include "base/strf.h"

namespace qos {

using HttpHeaders = std::map<std::string, std::string>;
using HttpParams = std::map<std::string, std::string>;

struct RawBody {
  std::string bytes;
};  // sent unchanged (text or bytes)
struct StreamBody {
  std::istream* in;
};  // read as it comes and sent chunked; caller owns

// A body as it goes on the wire: bytes of known length, or a stream.
struct RequestBody {
  std::string bytes;
  std::istream* stream = nullptr;
};

// Text and bytes go unchanged, a stream as it reads, anything else (a record,
// a list of records) as its compact JSON. Fails with "构建请求体失败: %w".
template <class B>
Result<RequestBody> BuildBody(const B& body) {
  if constexpr (std::is_same_v<B, RawBody>) {
    return RequestBody{body.bytes};
  } else if constexpr (std::is_same_v<B, StreamBody>) {
    return RequestBody{{}, body.in};
  } else if constexpr (std::is_convertible_v<const B&, std::string_view>) {
    return RequestBody{std::string(std::string_view(body))};
  } else {
    auto json = EncodeJson(body);
    if (!json) return Fail(MakeError("构建请求体失败: %w", json.error()));
    return RequestBody{std::move(*json)};
  }
}

struct HttpRequest {
  std::string method;
  std::string url;
  std::optional<HttpHeaders> headers;  // set under their canonical names
  std::optional<HttpParams> params;    // merged into the URL's query
  // What buildBody made of the caller's value; nullopt: no body.
  std::optional<Result<RequestBody>> body;
  // true: even a same-origin redirect fails the request (a peer that has no
  // business moving, like the DingTalk robot).
  bool no_redirects = false;
};

// With no params the URL comes back unchanged. Otherwise its query is decoded,
// each param replaces that key's values, and the query is written again with
// the keys in byte order ("构建URL失败: %w" when the URL does not parse).
Result<std::string> BuildUrl(const std::string& base_url, const HttpParams& params);

// "scheme://host:port" of a URL, lower case with the scheme's default port
// filled in; "" when it does not parse.
std::string UrlOrigin(const std::string& url);

// location (a redirect's, absolute or relative) resolved against base the way
// curl follows it; "" when either does not parse.
std::string ResolveUrl(const std::string& base, const std::string& location);

// url without user, password, query and fragment, for error texts: a
// resolved Location can carry the current URL's query, and with it a token.
std::string UrlForDisplay(const std::string& url);

// Form encoding of one query key or value: space as "+", all but letters,
// digits and "-_.~" as %XX.
std::string QueryEscape(std::string_view s);

// Sends req and reads the whole answer, decodes the envelope and fails on a
// non-zero code (ParseAnswer). ctx may be nullptr; when it ends the request
// ends. *envelope gets the envelope; answer, when given, the whole decoded
// answer. It builds a DOM of the answer: for small answers (the robot's).
Result<void> DoRequestEnvelope(const HttpRequest& req, const Context* ctx, ApiResponse* envelope,
                               nlohmann::json* answer = nullptr);

namespace http_detail {
// Sends req and reads the whole answer into *body, which keeps at least
// kAnswerPadding bytes of spare capacity.
Result<void> Receive(const HttpRequest& req, const Context* ctx, std::string* body);
// Counts a request whose answer arrived; envelope_ok: the envelope was accepted.
void CountAnswer(const std::string& url, bool envelope_ok);
}  // namespace http_detail

// One request; on success a non-null data is decoded into *response (when
// given) straight from the body (DecodeAnswer). On any failure *response is
// left as it was.
template <class Resp>
Result<void> DoRequest(const HttpRequest& req, Resp* response, const Context* ctx) {
  std::string body;
  if (auto done = http_detail::Receive(req, ctx, &body); !done) return done;
  bool envelope_ok = false;
  Result<void> decoded = DecodeAnswer(body, response, &envelope_ok);
  http_detail::CountAnswer(req.url, envelope_ok);
  return decoded;
}
inline Result<void> DoRequest(const HttpRequest& req, std::nullptr_t, const Context* ctx) {
  std::string body;
  if (auto done = http_detail::Receive(req, ctx, &body); !done) return done;
  bool envelope_ok = false;
  Result<void> decoded = DecodeAnswer(body, nullptr, &envelope_ok);
  http_detail::CountAnswer(req.url, envelope_ok);
  return decoded;
}

namespace http_detail {
template <class Body>
HttpRequest MakePost(const std::string& url, const Body& body, const HttpHeaders* headers) {
  HttpRequest req{"POST", url, std::nullopt, std::nullopt, std::nullopt};
  if (headers) req.headers = *headers;
  if constexpr (!std::is_same_v<Body, std::nullptr_t>) req.body = BuildBody(body);
  return req;
}
}  // namespace http_detail

// POST of body to url. body: a record, a std::vector of them, text (sent as
// is), RawBody, StreamBody, or nullptr for none. response: a record, a
// std::vector of records, or nullptr. headers and ctx may be nullptr.
template <class Body, class Resp>
Result<void> DoPost(const std::string& url, const Body& body, const HttpHeaders* headers,
                    Resp* response, const Context* ctx) {
  return DoRequest(http_detail::MakePost(url, body, headers), response, ctx);
}
template <class Body>
Result<void> DoPost(const std::string& url, const Body& body, const HttpHeaders* headers,
                    std::nullptr_t, const Context* ctx) {
  return DoRequest(http_detail::MakePost(url, body, headers), nullptr, ctx);
}

// Settings the client takes from the configuration. main sets them once after
// loading it, before any request. CaFile (a PEM bundle) replaces the system's
// CAs for the peer at CaFileFor's origin (scheme, host and port; the central
// server) — or for every peer when CaFileFor is empty. Other peers, the
// DingTalk robot among them, are verified against the system's CAs, so a
// private bundle for the server cannot silence the alerts.
// MaxAnswerBytes bounds every answer body after decompression: a longer one
// fails the request as soon as its bytes pass the bound (0 or less: 64 MiB).
struct HttpClientSettings {
  std::string ca_file;
  std::string ca_file_for;
  int64_t max_answer_bytes = int64_t{64} << 20;
};
void ConfigureHttpClient(const HttpClientSettings& settings);

// Test seam: the limit on a whole exchange (30 s unless changed).
void SetHttpTimeoutForTesting(std::chrono::milliseconds timeout);

}  // namespace qos
