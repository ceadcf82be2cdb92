// The DingTalk alert for a log file that stopped taking lines.
#pragma once

#include <chrono>

#include "base/thread_annotations.h"
#include "config/config.h"
#include "log/logger.h"

namespace qos {

// Lets a call through when none has passed for `every` (the first one always).
// Safe to call from any thread.
class AlertGate {
 public:
  explicit AlertGate(std::chrono::steady_clock::duration every) : every_(every) {}
  bool Pass(std::chrono::steady_clock::time_point now) EXCLUDES(mu_);

 private:
  const std::chrono::steady_clock::duration every_;
  Mutex mu_;
  bool passed_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point last_ GUARDED_BY(mu_);
};

// A handler for SetLogWriteFailureHandler: posts "log write failed" to the
// robot of conf (with its kgGroup) at most once an hour, whichever logger
// failed, on a detached thread so the failing line does not wait for the
// HTTP exchange. conf must live until the process ends.
LogWriteFailureHandler LogWriteFailureAlert(const Config& conf);

}  // namespace qos
