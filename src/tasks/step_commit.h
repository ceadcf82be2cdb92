// StepCommit: one switch step's writes as one change, in the commit mode the
// configuration names (netconfUserConfig.commitMode).
//
//   CommitOutcome done = commit_.Run(nc, kg_name, swip, [&] { return WriteAll(nc); },
//                                    [&] { return ReadBackMatches(nc); });
//   if (done.error) return Fail(*done.error);
//
// running (the default) runs the edits as they have always run. candidate
// and confirmed run them as a CandidateStep (netconf/transaction.h); auto
// picks one of the three from the switch's hello. The edits report their own
// failures as the step always has; a change that fails elsewhere (lock,
// validate, commit, the read-back of a confirmed commit) gets its own ERROR
// line and alert here, in the step's log, and each way a change ends gets a
// "[commit]" line. The check resolves the mode and runs the edits, which it
// only records; a mode the switch cannot offer fails there as in a run.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "log/logger.h"
#include "netconf/manager.h"
#include "tasks/step_failure.h"
#include "tasks/task_context.h"

namespace qos {

struct CommitOutcome {
  std::optional<Error> error;  // nullopt: the change is in running
  bool edits_failed = false;   // error is the edits' own, reported by the step
};

class StepCommit {
 public:
  using Edits = std::function<Result<void>()>;
  // Reads back from running what the edits wrote: an error when it differs
  // from the plan or cannot be read. Runs only for a confirmed commit.
  using ReadBack = std::function<Result<void>()>;

  // tc, log and fail must outlive it.
  StepCommit(const TaskContext& tc, Logger& log, StepFailures& fail)
      : tc_(tc), log_(log), fail_(fail) {}

  // kg_name: the group the step's own alerts name (the server's, for some).
  CommitOutcome Run(NetconfManager& nc, const std::string& kg_name, const std::string& swip,
                    const Edits& edits, const ReadBack& read_back) const;

 private:
  CommitOutcome Plain(const std::string& swip, const Edits& edits) const;
  void Told(const std::string& kg_name, const std::string& swip, const TransactionReport& report,
            bool edits_failed) const;

  const TaskContext& tc_;
  Logger& log_;
  StepFailures& fail_;
};

}  // namespace qos
