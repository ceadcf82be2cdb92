// QosCollectorTask: reads the core switch's ARP table and the access
// switches' MAC tables, keeps the hosts of interest and posts IP/MAC/port
// triples to the central server. It changes nothing on the switches; its one
// effect is the report (and the alerts of its failures).
#pragma once

#include <string>
#include <vector>

#include "api/records.h"
#include "log/logger.h"
#include "tasks/effects.h"
#include "tasks/step_failure.h"
#include "tasks/task_context.h"
#include "tasks/task_kind.h"

namespace qos {

class QosCollectorTask {
 public:
  explicit QosCollectorTask(const TaskContext& tc);
  Result<void> Run(const Context& deadline);
  // One firing, as the task table runs it.
  static Result<void> Fire(const Firing& f);

 private:
  // One switch answered: its own hosts from its ARP table.
  Result<void> SingleCore(const Context& deadline, const Switch& sw, const std::string& kg_name);
  // Several: the core's ARP table joined with each access switch's MAC table.
  Result<void> CoreWithAccess(const Context& deadline, const std::vector<Switch>& switches,
                              const std::string& kg_name);
  Result<std::vector<MacAddressTable>> ReadMacTable(const std::string& kg_name, const Switch& sw);
  Result<void> PostReport(const Context& ctx, const std::string& kg_name,
                          std::vector<SwitchMac> switches);

  const TaskContext& tc_;
  Logger& log_;
  StepFailures fail_;
};

}  // namespace qos
