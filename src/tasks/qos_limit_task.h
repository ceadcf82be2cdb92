// QosLimitTask: keeps the rate limit of the core switch's uplink ports at the
// bandwidth the central server grants, split evenly over the ports. A raise is
// written at once; a lowering waits taskDelay seconds (one at a time across
// all firings, through the LoweringHold) and is written only if a second read
// of the switch still shows a difference. Failures end the firing with an
// ERROR line (and an alert for session and write failures), never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "log/logger.h"
#include "netconf/records.h"
#include "tasks/effects.h"
#include "tasks/lowering_slot.h"
#include "tasks/safety_guard.h"
#include "tasks/step_commit.h"
#include "tasks/step_failure.h"
#include "tasks/task_context.h"
#include "tasks/task_kind.h"

namespace qos {

// The selected core switch of the rate-limit task: the server's entry it was
// picked from, without the kg group.
using KgSwitchQosLimit = KgSwitchInfo;

struct LimitPlan {
  int64_t cir_kbps = 0;  // per uplink port
  bool update = false;   // some uplink port is missing or carries another CIR
  // The uplinks' highest CIR is above cir_kbps: the write waits taskDelay
  // and a second read.
  bool lowering = false;
  SwitchPlan shown;  // per differing uplink port: "CIR <kbit/s>" current → wanted
};

// Pure: the step for the selected core switch from its rate limits.
LimitPlan PlanQosLimit(const KgSwitchQosLimit& core, const std::vector<QosIfLr>& current,
                       int64_t task_delay);

class QosLimitTask {
 public:
  // slot: the pending-lowering slot its firings share.
  QosLimitTask(const TaskContext& tc, LoweringSlot& slot);
  Result<void> Run(const Context& deadline, int64_t task_delay);
  // One firing, as the task table runs it.
  static Result<void> Fire(const Firing& f);

 private:
  // The server's core entry, or nullopt when the firing ends here.
  std::optional<KgSwitchQosLimit> AskServer(const Context& deadline);
  void Sync(const Context& deadline, const KgSwitchQosLimit& core, int64_t task_delay);
  // Both return false when the firing ends without the read-back.
  bool RaiseNow(const Context& deadline, NetconfManager& nc, const KgSwitchQosLimit& core,
                const LimitPlan& plan);
  bool LowerLater(const Context& deadline, NetconfManager& nc, const KgSwitchQosLimit& core,
                  const LimitPlan& plan, int64_t task_delay);
  CommitOutcome Write(NetconfManager& nc, const KgSwitchQosLimit& core, int64_t cir_kbps);

  const TaskContext& tc_;
  LoweringSlot& slot_;
  Logger& log_;
  StepFailures fail_;
  StepFailures server_fail_;  // the central server's failures go to the main log
  SafetyGuard guard_;
  StepCommit commit_;
};

}  // namespace qos
