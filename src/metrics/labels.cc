/*
 * Reduces URLs, rpc contents, enum results and free text to the words used as metric labels, and
 * checks the listen setting. The label functions fall back to kOther when nothing matches, so an
 * unexpected input still gets a label instead of an error. Only BoundedLabel changes state after
 * construction, under its own mutex; ParseListenAddress is the one function here that can fail.
 */
#include "metrics/labels.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "base/strf.h"

namespace qos::metrics {

namespace {

// url up to its query or fragment.
std::string_view WithoutQuery(std::string_view url) {
  return url.substr(0, url.find_first_of("?#"));
}

}  // namespace

EndpointLabels::EndpointLabels(const std::string& central_url,
                               std::vector<std::string> central_paths, const std::string& robot_url)
    : central_(WithoutQuery(central_url)),
      paths_(std::move(central_paths)),
      robot_(WithoutQuery(robot_url)) {}

// A path must equal exactly what remains after the base: with a base ending in "/api", a url
// ending in "/api/x?k=1" leaves "/x". The returned view may point into paths_, so it must not
// outlive this object.
std::string_view EndpointLabels::Of(std::string_view url) const {
  const std::string_view bare = WithoutQuery(url);
  if (!robot_.empty() && bare == robot_) return "robot";
  // Every string starts with an empty one, so without the empty check an unset base would match
  // all URLs.
  if (!central_.empty() && bare.starts_with(central_)) {
    const std::string_view path = bare.substr(central_.size());
    for (const std::string& p : paths_)
      if (path == p) return p;
  }
  return kOther;
}

// For "<nc:edit-config>" the name is cut at ">", then the prefix up to the colon goes, leaving
// "edit-config". Returning the table's entry keeps the result valid after the xml is gone.
std::string_view OperationLabel(std::string_view xml) {
  static constexpr std::string_view kKnown[] = {"get", "get-config", "edit-config",
                                                "close-session"};
  const size_t lt = xml.find('<');
  if (lt == std::string_view::npos) return kOther;
  const std::string_view rest = xml.substr(lt + 1);
  std::string_view name = rest.substr(0, rest.find_first_of(" \t\r\n/>"));
  if (const size_t colon = name.find(':'); colon != std::string_view::npos)
    name = name.substr(colon + 1);
  for (std::string_view k : kKnown)
    if (name == k) return k;
  return kOther;
}

std::string BoundedLabel::Of(std::string_view value) {
  MutexLock lk(mu_);
  // Looked up before the limit, so known values keep their label once the set is full. With a
  // limit of 2, after a and b, c becomes "other" while a stays a.
  if (seen_.contains(value)) return std::string(value);
  if (seen_.size() >= limit_) return std::string(kOther);
  return *seen_.emplace(value).first;
}

// Without a default case, compilers can warn when a new enumerator has no word.
std::string_view ResultLabel(FiringResult r) {
  switch (r) {
    case FiringResult::kOk:
      return "ok";
    case FiringResult::kError:
      return "error";
    case FiringResult::kTimeout:
      return "timeout";
    case FiringResult::kSkipped:
      return "skipped";
  }
  return kOther;
}

std::string_view ResultLabel(SessionResult r) {
  switch (r) {
    case SessionResult::kOk:
      return "ok";
    case SessionResult::kDialError:
      return "dial_error";
    case SessionResult::kHelloError:
      return "hello_error";
  }
  return kOther;
}

std::string_view ResultLabel(HttpResult r) {
  switch (r) {
    case HttpResult::kOk:
      return "ok";
    case HttpResult::kSendError:
      return "send_error";
    case HttpResult::kAnswerError:
      return "answer_error";
  }
  return kOther;
}

std::string_view ResultLabel(AlertResult r) {
  switch (r) {
    case AlertResult::kSent:
      return "sent";
    case AlertResult::kFailed:
      return "failed";
    case AlertResult::kSkipped:
      return "skipped";
    case AlertResult::kMerged:
      return "merged";
    case AlertResult::kThrottled:
      return "throttled";
  }
  return kOther;
}

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  const Error want(
      Strf("want IPv4:PORT (for example 127.0.0.1:9464), not \"%s\"", std::string(text)));
  // The last colon splits the text, so an IPv6 host stays whole and is then refused by inet_pton.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Fail(want);
  ListenAddress addr{.host = std::string(text.substr(0, colon))};
  in_addr ip{};
  if (::inet_pton(AF_INET, addr.host.c_str(), &ip) != 1) return Fail(want);
  const std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end check refuses "94x", where parsing stops at x; 70000 parses but exceeds the port
  // range.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Fail(want);
  addr.port = static_cast<uint16_t>(value);
  return addr;
}

}  // namespace qos::metrics
