// QosQueueTask: makes the listed interfaces of every switch trust the DS
// domain the central server names. Per switch, on one session: read the DS
// trust table, plan, and when anything differs write the whole wanted list in
// one edit and read the table back. Unlisted interfaces are never touched.
// With safety.canary the first switch that writes goes alone and its
// read-back must match its plan before any other switch starts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "log/logger.h"
#include "netconf/records.h"
#include "tasks/effects.h"
#include "tasks/safety_guard.h"
#include "tasks/step_commit.h"
#include "tasks/step_failure.h"
#include "tasks/task_context.h"
#include "tasks/task_kind.h"

namespace qos {

struct QueuePlan {
  std::vector<InterfaceWithDs> differ;  // what differs, as logged
  std::vector<IfNameDsConfig> write;    // the whole wanted list; written when differ is not empty
  SwitchPlan shown;                     // per differing interface: current → wanted
};

// Pure: what one switch's step would do, from the server's wanted list and
// the switch's DS trust table.
QueuePlan PlanQosQueue(const KgInterfaceSwitchInfo& sw, const std::vector<InterfaceDs>& current);

// Pure: the first written interface the read-back does not hold as written
// (a later entry for a name wins, in the write as in the read-back), or
// nothing when it holds them all.
std::optional<Error> ReadBackDiffers(const std::vector<IfNameDsConfig>& written,
                                     const std::vector<InterfaceDs>& read_back);

class QosQueueTask {
 public:
  explicit QosQueueTask(const TaskContext& tc);
  // One firing. The result is the last switch's; server failures end the run
  // without one.
  Result<void> Run(const Context& deadline);
  // One firing, as the task table runs it.
  static Result<void> Fire(const Firing& f);

 private:
  // What one switch's step did, for the canary's verdict.
  struct Step {
    std::vector<IfNameDsConfig> written;  // empty: no write was sent
    std::vector<InterfaceDs> read_back;   // after the write
  };
  Result<void> Sync(const std::string& kg_name, const KgInterfaceSwitchInfo& sw, Step& step);
  // The step of switch i of the answer, or nullopt when it has none.
  std::optional<Result<void>> SyncAt(const std::string& kg_name, const KgInterfaceResp& answer,
                                     size_t i, Step& step);
  // With safety.canary: the steps before the first switch that writes, one
  // after another, then that switch's verdict. Returns how many switches it
  // went through, or the error that ends the firing.
  Result<size_t> RunCanary(const std::string& kg_name, const KgInterfaceResp& answer,
                           Result<void>& result);

  const TaskContext& tc_;
  Logger& log_;
  StepFailures fail_;
  SafetyGuard guard_;
  StepCommit commit_;
  FailedSwitches failed_;  // switches of this firing whose write failed
};

}  // namespace qos
