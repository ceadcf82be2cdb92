// A metrics sink that counts nothing: a test's own sink derives from it and
// overrides only what it counts.
#pragma once

#include "base/metrics_hooks.h"

namespace qos::testing {

class NullSink : public metrics::Sink {
 public:
  void FiringStarted(std::string_view) override {}
  void FiringEnded(std::string_view, metrics::FiringResult, double) override {}
  void NetconfSession(std::string_view, metrics::SessionResult) override {}
  void NetconfRpc(std::string_view, double) override {}
  void SwitchChanged(std::string_view, std::string_view) override {}
  void HttpRequest(std::string_view, metrics::HttpResult) override {}
  void Alert(metrics::AlertResult) override {}
  void LogWriteFailed(std::string_view) override {}
  void JournalWriteFailed() override {}
};

}  // namespace qos::testing
