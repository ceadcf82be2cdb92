// QosQueueTask: makes the listed interfaces of every switch trust the DS
// domain the central server names. Per switch, on one session: read the DS
// trust table, plan, and when anything differs write the whole wanted list in
// one edit and read the table back. Unlisted interfaces are never touched.
#pragma once

#include <string>
#include <vector>

#include "api/records.h"
#include "log/logger.h"
#include "netconf/records.h"
#include "tasks/effects.h"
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

class QosQueueTask {
 public:
  explicit QosQueueTask(const TaskContext& tc);
  // One firing. The result is the last switch's; server failures end the run
  // without one.
  Result<void> Run(const Context& deadline);
  // One firing, as the task table runs it.
  static Result<void> Fire(const Firing& f);

 private:
  Result<void> Sync(const std::string& kg_name, const KgInterfaceSwitchInfo& sw);

  const TaskContext& tc_;
  Logger& log_;
  StepFailures fail_;
};

}  // namespace qos
