/*
 * Carries out one step's edits under the configured commit mode and reports how that ended. Run
 * settles the mode first: running mode goes through Plain, the check only records the edits, and
 * the other modes hand edits and read-back to a CandidateStep. The effects hear of the end of a
 * commit before Told writes the log line or alert. In the outcome, edits_failed separates an
 * edit's failure, which the step tells itself, from a failure of the commit around it.
 */
#include "tasks/step_commit.h"

#include <chrono>

#include "base/strf.h"

namespace qos {
namespace {

constexpr const char* kCommitModule = "commit";

}  // namespace

// Edits take effect as they are sent, so there is no read-back here and nothing to roll back: when
// a later edit fails, earlier ones stay. CommitEnded is sent on failure too, so each start has its
// end.
CommitOutcome StepCommit::Plain(const std::string& swip, const Edits& edits) const {
  tc_.fx.CommitStarted(swip, CommitMode::kRunning);
  Result<void> done = edits();
  TransactionReport report;
  if (!done) {
    report.result = CommitResult::kFailed;
    report.error = done.error();
  }
  tc_.fx.CommitEnded(swip, report);
  if (!done) return {.error = done.error(), .edits_failed = true};
  return {};
}

CommitOutcome StepCommit::Run(NetconfManager& nc, const std::string& kg_name,
                              const std::string& swip, const Edits& edits,
                              const ReadBack& read_back) const {
  const CommitMode configured = CommitModeOf(tc_.cfg).value_or(CommitMode::kRunning);
  // Decided before the switch's capabilities are looked at, as running mode needs none of them.
  if (configured == CommitMode::kRunning) return Plain(swip, edits);

  auto mode = ResolveCommitMode(configured, nc.Capabilities());
  if (!mode) {
    // Nothing ran: the lines name the mode that could not.
    TransactionReport report{
        .mode = configured, .result = CommitResult::kFailed, .error = mode.error()};
    tc_.fx.CommitEnded(swip, report);
    // The edits never ran, so no step has told this failure; passing false makes Told raise the
    // alert.
    Told(kg_name, swip, report, false);
    return {.error = mode.error()};
  }
  if (*mode == CommitMode::kRunning) {
    CommitOutcome done = Plain(swip, edits);
    if (!done.error && tc_.fx.Performs())
      log_.Infof("[commit] %s: committed (running: the switch offers no :candidate)", swip);
    return done;
  }
  // Placed after the mode is resolved, so the check also meets a mode the switch cannot offer. The
  // read-back is left out because nothing was written for it to find.
  if (!tc_.fx.Performs()) {
    // The check: the edits are only recorded; there is nothing to lock or commit.
    Result<void> done = edits();
    if (!done) return {.error = done.error(), .edits_failed = true};
    return {};
  }

  const auto& nc_cfg = tc_.cfg.netconf_user_config;
  CandidateStep step(nc, {.mode = *mode,
                          .confirm_timeout = std::chrono::seconds(
                              PositiveOr(nc_cfg.confirm_timeout, kDefaultConfirmTimeoutSeconds))});
  // Set from inside the edits callback, since the report's error alone does not say whether an
  // edit or a later stage failed. A step without a read-back function counts as read back well.
  bool edits_failed = false;
  tc_.fx.CommitStarted(swip, *mode);
  TransactionReport report = step.Run(
      [&](NetconfManager&) {
        Result<void> done = edits();
        edits_failed = !done;
        return done;
      },
      [&](NetconfManager&) { return read_back ? read_back() : Ok(); });
  tc_.fx.CommitEnded(swip, report);
  Told(kg_name, swip, report, edits_failed);
  if (report.error) return {.error = report.error, .edits_failed = edits_failed};
  return {};
}

void StepCommit::Told(const std::string& kg_name, const std::string& swip,
                      const TransactionReport& report, bool edits_failed) const {
  // Told whatever the result, as other people's uncommitted changes are gone even if this commit
  // then fails.
  if (report.discarded_dirty_candidate)
    log_.Warnf(
        "[commit] %s: the candidate held changes nobody committed; discarded them before locking",
        swip);
  const std::string_view mode = CommitModeName(report.mode);
  if (!report.error) {
    if (report.mode == CommitMode::kConfirmed)
      log_.Infof("[commit] %s: committed (confirmed): read back as planned, then confirmed", swip);
    else
      log_.Infof("[commit] %s: committed (%s)", swip, mode);
    return;
  }
  const Error& why = *report.error;
  // Tested before the result, so an edit failure the step has already told does not raise a second
  // alert.
  if (edits_failed) {
    // The step has told its failure; the candidate's part of it is this,
    // unless the firing's end abandoned the edit and has said all there is.
    if (!IsCallAbandoned(why))
      log_.Infof("[commit] %s: discarded (%s): an edit failed; running unchanged", swip, mode);
    return;
  }
  switch (report.result) {
    case CommitResult::kRolledBack:
      fail_.LogThenAlert(kCommitModule, kg_name, swip, why, "[commit] %s: rolled back (%s): %v",
                         swip, mode, why);
      break;
    case CommitResult::kDiscarded:
      fail_.LogThenAlert(kCommitModule, kg_name, swip, why,
                         "[commit] %s: discarded (%s): %v; running unchanged", swip, mode, why);
      break;
    case CommitResult::kFailed:
    // An error is set by this point, so even a result of kCommitted is told as a failure.
    case CommitResult::kCommitted:
      fail_.LogThenAlert(kCommitModule, kg_name, swip, why, "[commit] %s: failed (%s): %v", swip,
                         mode, why);
      break;
  }
}

}  // namespace qos
