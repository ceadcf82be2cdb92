// What the subsystems tell a metrics exporter: firings, NETCONF sessions and
// calls, switch edits and refused plans, HTTP requests, alerts and lost log
// lines.
//
// The exporter (src/metrics) implements Sink and installs itself once at
// start-up; the call sites below are one line each and know nothing of it.
// Without an installed sink (metrics off, the default) every call is one
// atomic load and a branch: no clock read, no allocation, no lock.
//
// Label values handed in are raw (a URL, a switch address, the XML of an
// operation); the sink bounds them (see metrics/labels.h).
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace qos::metrics {

enum class FiringResult { kOk, kError, kTimeout, kSkipped };
enum class SessionResult { kOk, kDialError, kHelloError };
// kSendError: no answer (connection, time-out, body bound); kAnswerError: an
// answer that is no envelope or carries a non-zero code.
enum class HttpResult { kOk, kSendError, kAnswerError };
// Robot messages (an alert, or a summary of merged ones): kSent, kFailed,
// kThrottled (refused as sent too fast). Alerts without a message of their
// own: kSkipped (no robot token or secret), kMerged (into a summary).
enum class AlertResult { kSent, kFailed, kSkipped, kMerged, kThrottled };

class Sink {
 public:
  virtual void FiringStarted(std::string_view task) = 0;
  virtual void FiringEnded(std::string_view task, FiringResult result, double seconds) = 0;
  virtual void NetconfSession(std::string_view switch_host, SessionResult result) = 0;
  virtual void NetconfRpc(std::string_view operation_xml, double seconds) = 0;
  virtual void SwitchChanged(std::string_view task, std::string_view switch_host) = 0;
  virtual void HttpRequest(std::string_view url, HttpResult result) = 0;
  virtual void Alert(AlertResult result) = 0;
  virtual void LogWriteFailed(std::string_view logger) = 0;
  virtual void JournalWriteFailed() = 0;
  // A switch step the agent would not write (change budget, rate drop).
  // Not pure, so sinks that do not count it need not say so.
  virtual void PlanRefused(std::string_view /*task*/) {}
  // How one switch step's change ended: committed, rolled_back, discarded
  // or failed (netconf/transaction.h).
  virtual void Committed(std::string_view /*task*/, std::string_view /*result*/) {}

 protected:
  ~Sink() = default;
};

namespace detail {
extern std::atomic<Sink*> g_sink;
extern thread_local const std::string* t_task;

// Makes task the current task of this thread until it goes.
class TaskScope {
 public:
  explicit TaskScope(const std::string* task) : outer_(t_task) { t_task = task; }
  ~TaskScope() { t_task = outer_; }
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

 private:
  const std::string* outer_;
};
}  // namespace detail

// The installed sink, or nullptr. Install once, before the threads that
// report start; the sink must live until the process ends.
inline Sink* Active() { return detail::g_sink.load(std::memory_order_acquire); }
void Install(Sink* sink);

// The task whose firing runs on this thread ("" outside a firing).
inline std::string_view CurrentTask() {
  return detail::t_task ? *detail::t_task : std::string_view();
}

inline void CountNetconfSession(std::string_view host, SessionResult r) {
  if (Sink* s = Active()) s->NetconfSession(host, r);
}
// One edit-config the switch accepted, under the current task.
inline void CountSwitchChange(std::string_view host) {
  if (Sink* s = Active()) s->SwitchChanged(CurrentTask(), host);
}
inline void CountHttpRequest(std::string_view url, HttpResult r) {
  if (Sink* s = Active()) s->HttpRequest(url, r);
}
inline void CountAlert(AlertResult r) {
  if (Sink* s = Active()) s->Alert(r);
}
inline void CountLogWriteFailure(std::string_view logger) {
  if (Sink* s = Active()) s->LogWriteFailed(logger);
}
// One change-journal line lost.
inline void CountJournalWriteFailure() {
  if (Sink* s = Active()) s->JournalWriteFailed();
}

// One switch step refused before any write of it, under the current task.
inline void CountPlanRefused() {
  if (Sink* s = Active()) s->PlanRefused(CurrentTask());
}

// How one switch step's change of task ended (named, not taken from the
// thread: a step over many switches runs on threads of its own).
inline void CountCommit(std::string_view task, std::string_view result) {
  if (Sink* s = Active()) s->Committed(task, result);
}

// Times one NETCONF call from construction to destruction; operationXml must
// outlive it.
class RpcTimer {
 public:
  explicit RpcTimer(std::string_view operation_xml)
      : sink_(Active()), op_(operation_xml), start_(sink_ ? Clock::now() : Clock::time_point()) {}
  ~RpcTimer() {
    if (sink_) sink_->NetconfRpc(op_, std::chrono::duration<double>(Clock::now() - start_).count());
  }
  RpcTimer(const RpcTimer&) = delete;
  RpcTimer& operator=(const RpcTimer&) = delete;

 private:
  using Clock = std::chrono::steady_clock;
  Sink* sink_;
  std::string_view op_;
  Clock::time_point start_;
};

// One firing of a task: running while it exists, then its outcome and
// duration from End(). A firing never ended counts as skipped.
class FiringProbe {
 public:
  explicit FiringProbe(std::string task)
      : sink_(Active()),
        task_(std::move(task)),
        start_(sink_ ? Clock::now() : Clock::time_point()) {
    if (sink_) sink_->FiringStarted(task_);
  }
  ~FiringProbe() { End(FiringResult::kSkipped); }
  FiringProbe(const FiringProbe&) = delete;
  FiringProbe& operator=(const FiringProbe&) = delete;

  void End(FiringResult r) {
    if (!sink_) return;
    sink_->FiringEnded(task_, r, std::chrono::duration<double>(Clock::now() - start_).count());
    sink_ = nullptr;
  }

  // f run with this firing's task as the current task of its thread (for
  // the body, which runs on a thread of its own).
  template <class F>
  auto Labelled(F f) const {
    return [task = task_, f = std::move(f)](auto&&... args) {
      detail::TaskScope scope(&task);
      return f(std::forward<decltype(args)>(args)...);
    };
  }

 private:
  using Clock = std::chrono::steady_clock;
  Sink* sink_;
  std::string task_;
  Clock::time_point start_;
};

}  // namespace qos::metrics
