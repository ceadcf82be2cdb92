// QosAclIpGroupTask: keeps ACL 3000 of one switch holding one permit rule per
// burst address the central server lists. Read: both rule families on one
// session. Plan: validate the server's lists and compare each family as a
// multiset. Apply, on a second session: when either family differs, remove
// every rule of both and write both lists afresh.
#pragma once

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

struct AclRules {
  std::vector<AclRuleAdv4> ipv4_rules;
  std::vector<AclRuleAdv6> ipv6_rules;
};

struct AclPlan {
  bool rewrite = false;  // remove both families and write both lists
  SwitchPlan shown;      // per source address that would come or go
};

// Pure: validates the wanted lists ("无效的IPv4地址: …" comes back as is) and
// decides the rewrite; the shown changes list each address whose count
// differs, as "ACL 3000 IPv4 <address>" with "permit" or "".
Result<AclPlan> PlanAclIpGroup(const BurstIpResp& want, const AclRules& have);

class QosAclIpGroupTask {
 public:
  explicit QosAclIpGroupTask(const TaskContext& tc);
  Result<void> Run(const Context& deadline);
  // One firing, as the task table runs it.
  static Result<void> Fire(const Firing& f);

 private:
  Result<AclRules> Read(const std::string& kg_name, const std::string& swip);
  Result<void> Apply(const std::string& kg_name, const std::string& swip, const BurstIpResp& want,
                     const AclRules& have);

  const TaskContext& tc_;
  Logger& log_;
  StepFailures fail_;
  SafetyGuard guard_;
  StepCommit commit_;
};

}  // namespace qos
