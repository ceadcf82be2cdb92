// QosGlobalPolicyTask: sets the uplink ports' rate limits from the server's
// bandwidths, then applies or withdraws each port's inbound PBR policies by
// its burst status. Three sessions to the one switch, in order: rate limits
// (read, plan, write), policies read, policies written and read back. A port
// without a usable bandwidth keeps its limit and fails the rate-limit step,
// but its policies and every other port's still follow its status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "log/logger.h"
#include "netconf/records.h"
#include "tasks/effects.h"
#include "tasks/policy_logic.h"
#include "tasks/safety_guard.h"
#include "tasks/step_commit.h"
#include "tasks/step_failure.h"
#include "tasks/task_context.h"
#include "tasks/task_kind.h"

namespace qos {

struct RateLimitPlan {
  std::vector<IfNameLimitConfig> write;  // the usable ports whose CIR differs
  Result<void> bandwidths;  // fails naming the ports never written (no usable bandwidth)
  SwitchPlan shown;         // per port: "CIR <kbit/s>" current → wanted
};

// Pure: the rate-limit step of one switch from the server's ports and the
// switch's rate limits.
RateLimitPlan PlanRateLimits(const std::string& swip, const std::vector<BurstWithUplinkPort>& ports,
                             const std::vector<QosIfLr>& current);
// Pure: the policies a decision withdraws ("inbound" → "") and applies.
SwitchPlan ShowPolicyDecision(const std::string& swip, const GlobalPolicyDecision& decision);

class QosGlobalPolicyTask {
 public:
  explicit QosGlobalPolicyTask(const TaskContext& tc);
  Result<void> Run(const Context& deadline);
  // One firing, as the task table runs it.
  static Result<void> Fire(const Firing& f);

 private:
  // Fails when the run must end (no session, a read or write refused); a
  // refused bandwidth is reported and left in refused, and the run goes on.
  Result<void> SyncRateLimits(const std::string& kg_name, const std::string& swip,
                              const std::vector<BurstWithUplinkPort>& ports,
                              std::optional<Error>& refused);
  Result<std::vector<QosGlobalPolicyApply>> ReadPolicies(const std::string& kg_name,
                                                         const std::string& swip);
  Result<void> ApplyPolicies(const std::string& kg_name, const std::string& swip,
                             const GlobalPolicyDecision& decision);

  const TaskContext& tc_;
  Logger& log_;
  StepFailures fail_;
  SafetyGuard guard_;
  StepCommit commit_;
};

}  // namespace qos
