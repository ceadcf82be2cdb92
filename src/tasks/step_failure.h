// StepFailures: how a task tells the world that one of its steps failed — its
// log line, its alert when the step raises one, and the failure reported to the
// firing's effects (which makes the firing fail) — each in the order that step
// has always used. One call per failing step; the step still returns or wraps
// its error as before. A step whose NETCONF call the firing's end abandoned
// (IsCallAbandoned) is only reported: the wrapper has told the time-out or
// the stop, and a firing says nothing more after it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "log/logger.h"
#include "tasks/task_context.h"

namespace qos {

class StepFailures {
 public:
  // log and tc must outlive it; title heads the task's alerts ("Qos限速任务").
  StepFailures(const TaskContext& tc, Logger& log, const char* title)
      : tc_(tc), log_(log), title_(title) {}

  // The alert (module, kg group, switch, the cause's text), then the ERROR
  // line, then the report.
  template <class... A>
  void AlertThenLog(const std::string& module, const std::string& kg_name, const std::string& swip,
                    const Error& cause, std::string_view line, const A&... args) {
    AlertThenLogAt(Level::kError, module, kg_name, swip, cause, line, args...);
  }
  // The same with the line at another level (a step that has always logged
  // its failure as INFO).
  template <class... A>
  void AlertThenLogAt(Level level, const std::string& module, const std::string& kg_name,
                      const std::string& swip, const Error& cause, std::string_view line,
                      const A&... args) {
    if (ReportedOnly(swip, cause)) return;
    Alert(module, kg_name, swip, cause);
    log_.Logf(level, line, args...);
    tc_.fx.Failed(swip, cause);
  }
  // The ERROR line, then the alert, then the report.
  template <class... A>
  void LogThenAlert(const std::string& module, const std::string& kg_name, const std::string& swip,
                    const Error& cause, std::string_view line, const A&... args) {
    if (ReportedOnly(swip, cause)) return;
    log_.Errorf(line, args...);
    Alert(module, kg_name, swip, cause);
    tc_.fx.Failed(swip, cause);
  }
  // The ERROR line and the report: a step that raises no alert.
  template <class... A>
  void Log(const std::string& swip, const Error& cause, std::string_view line, const A&... args) {
    if (ReportedOnly(swip, cause)) return;
    log_.Errorf(line, args...);
    tc_.fx.Failed(swip, cause);
  }
  // The alert and the report, without a line of its own.
  void AlertOnly(const std::string& module, const std::string& kg_name, const std::string& swip,
                 const Error& cause) {
    if (ReportedOnly(swip, cause)) return;
    Alert(module, kg_name, swip, cause);
    tc_.fx.Failed(swip, cause);
  }
  // The alert alone, for a step whose error is reported where it ends the run.
  void Alert(const std::string& module, const std::string& kg_name, const std::string& swip,
             const Error& cause) {
    if (IsCallAbandoned(cause)) return;
    tc_.fx.Alert(title_, module, kg_name, swip, cause.text());
  }

 private:
  // Reports an abandoned call's failure and says so; false for any other.
  bool ReportedOnly(const std::string& swip, const Error& cause) {
    if (!IsCallAbandoned(cause)) return false;
    tc_.fx.Failed(swip, cause);
    return true;
  }

  const TaskContext& tc_;
  Logger& log_;
  const char* title_;
};

}  // namespace qos
