// The agent's Prometheus metrics: the series behind base/metrics_hooks.h, the
// build and process figures, and the /metrics listener (prometheus-cpp's
// pull exposer) that serves them.
//
// Series (labels bounded as metrics/labels.h says):
//   qos_task_firings_total{task,result}         ok | error | timeout | skipped
//   qos_task_duration_seconds{task}             histogram, firings with an outcome
//   qos_task_last_success_timestamp_seconds{task}
//   qos_task_running{task}                      firings waiting for their outcome
//   qos_netconf_sessions_total{switch,result}   ok | dial_error | hello_error
//   qos_netconf_rpc_duration_seconds{operation} histogram
//   qos_switch_changes_total{task,switch}       edit-configs the switch accepted
//   qos_plans_refused_total{task}               switch steps refused before any write
//   qos_commits_total{task,result}              committed | rolled_back | discarded | failed
//   qos_http_requests_total{endpoint,result}    ok | send_error | answer_error
//   qos_alerts_total{result}                    sent | failed | skipped | merged | throttled
//   qos_log_write_failures_total{logger}        lines lost
//   qos_journal_write_failures_total            change-journal lines lost
//   qos_build_info{version,revision}            always 1
//   process_*                                   see process_collector.h
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/metrics_hooks.h"
#include "metrics/labels.h"

namespace prometheus {
class Exposer;
}

namespace qos::metrics {

struct ExporterOptions {
  std::string listen;              // metrics.listen, "IPv4:PORT"
  std::vector<std::string> tasks;  // configured task names: the task label's values
  std::string central_url;         // switchQosServer.url
  std::vector<std::string> central_paths;
  std::string robot_url;  // dingTalk.webhookUrl
};

// Distinct switch label values kept before new ones count as "other".
inline constexpr std::size_t kMaxSwitchLabels = 256;
inline constexpr std::size_t kMaxLoggerLabels = 32;

class Exporter final : public Sink {
 public:
  // The series, with those of every configured task (and the alert results)
  // present at zero from the start; no listener.
  explicit Exporter(const ExporterOptions& options);
  ~Exporter();

  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  std::shared_ptr<prometheus::Registry> registry() const { return registry_; }
  // The listener's port (the one picked when the setting asked for port 0).
  int Port() const;

  void FiringStarted(std::string_view task) override;
  void FiringEnded(std::string_view task, FiringResult result, double seconds) override;
  void NetconfSession(std::string_view switch_host, SessionResult result) override;
  void NetconfRpc(std::string_view operation_xml, double seconds) override;
  void SwitchChanged(std::string_view task, std::string_view switch_host) override;
  void HttpRequest(std::string_view url, HttpResult result) override;
  void Alert(AlertResult result) override;
  void LogWriteFailed(std::string_view logger) override;
  void JournalWriteFailed() override;
  void PlanRefused(std::string_view task) override;
  void Committed(std::string_view task, std::string_view result) override;

 private:
  friend Result<Exporter*> StartExporter(const ExporterOptions& options);
  std::string TaskLabel(std::string_view task) const;

  std::shared_ptr<prometheus::Registry> registry_ = std::make_shared<prometheus::Registry>();
  const std::set<std::string, std::less<>> tasks_;
  const EndpointLabels endpoints_;
  BoundedLabel switches_{kMaxSwitchLabels};
  BoundedLabel loggers_{kMaxLoggerLabels};

  prometheus::Family<prometheus::Counter>& firings_;
  prometheus::Family<prometheus::Histogram>& duration_;
  prometheus::Family<prometheus::Gauge>& last_success_;
  prometheus::Family<prometheus::Gauge>& running_;
  prometheus::Family<prometheus::Counter>& sessions_;
  prometheus::Family<prometheus::Histogram>& rpc_duration_;
  prometheus::Family<prometheus::Counter>& changes_;
  prometheus::Family<prometheus::Counter>& refused_;
  prometheus::Family<prometheus::Counter>& commits_;
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Counter>& alerts_;
  prometheus::Family<prometheus::Counter>& log_failures_;
  prometheus::Counter& journal_failures_;

  std::shared_ptr<prometheus::Collectable> process_;
  std::unique_ptr<prometheus::Exposer> exposer_;
};

// Builds the exporter, starts its listener on options.listen and installs it
// as the metrics sink. It lives until the process ends. Errors: a listen
// text that is no IPv4:PORT, or the bind's ("bind: Address already in use").
// The listener's worker threads (an eighth of the descriptor limit at the
// call, 8 to 128) all start here; it holds at most one connection per worker
// plus 9 more, however many clients connect.
Result<Exporter*> StartExporter(const ExporterOptions& options);

}  // namespace qos::metrics
