// Label values for the metrics, each from a set known in advance or bounded
// in size, so a scrape stays small whatever the server or a switch sends:
// no interface names, no error texts, no query strings ever become labels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/metrics_hooks.h"
#include "base/thread_annotations.h"

namespace qos::metrics {

inline constexpr std::string_view kOther = "other";

// A request's endpoint: the path of one of the central server's known paths
// under its base URL, "robot" for the DingTalk webhook, "other" otherwise.
// Queries and fragments are ignored on both sides.
class EndpointLabels {
 public:
  EndpointLabels(const std::string& central_url, std::vector<std::string> central_paths,
                 const std::string& robot_url);
  std::string_view Of(std::string_view url) const;

 private:
  std::string central_;
  std::vector<std::string> paths_;
  std::string robot_;
};

// The NETCONF operation of an rpc's content: its first element's name when
// it is one the agent sends (get, get-config, edit-config, close-session),
// "other" otherwise.
std::string_view OperationLabel(std::string_view operation_xml);

// Values taken as they come until `limit` distinct ones were seen, then
// "other" for every new one. Thread-safe.
class BoundedLabel {
 public:
  explicit BoundedLabel(std::size_t limit) : limit_(limit) {}
  std::string Of(std::string_view value);

 private:
  const std::size_t limit_;
  Mutex mu_;
  std::set<std::string, std::less<>> seen_ GUARDED_BY(mu_);
};

// Result words, as they appear in the series.
std::string_view ResultLabel(FiringResult r);
std::string_view ResultLabel(SessionResult r);
std::string_view ResultLabel(HttpResult r);
std::string_view ResultLabel(AlertResult r);

// metrics.listen: "A.B.C.D:PORT", an IPv4 address (the listener binds to it
// alone) and a port 0-65535 (0: any free one).
struct ListenAddress {
  std::string host;
  uint16_t port = 0;
  std::string Text() const { return host + ":" + std::to_string(port); }
};
Result<ListenAddress> ParseListenAddress(std::string_view text);

}  // namespace qos::metrics
