// QosTask: the task manager's entry points to the five tasks. One instance
// lives for the whole process and is shared by every firing; each operation
// builds the task's class (qos_*_task.h) on the agent's effects and runs it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "config/config.h"
#include "netconf/manager.h"
#include "tasks/effects.h"
#include "tasks/qos_limit_task.h"
#include "tasks/task_context.h"

namespace qos {

// The in-memory record of one switch for the IP-MAC collector.
struct Switch {
  std::string swip;
  std::string switch_type;  // "core", "access" or ""
  std::string switch_name;
  std::vector<InterfaceWithDs> interfaces;
  static constexpr auto fields() {
    return std::tuple{Field("Swip", "swip", &Switch::swip),
                      Field("SwitchType", "switch_type", &Switch::switch_type),
                      Field("SwitchName", "switch_name", &Switch::switch_name),
                      Field("Interfaces", "interfaces", &Switch::interfaces)};
  }
};

class QosTask {
 public:
  // cfg must outlive the task (it lives for the process).
  QosTask(const Config& cfg, Context ctx) : cfg(cfg), ctx(std::move(ctx)) {}

  const Config& cfg;
  const Context ctx;  // the application context; ends when the agent stops

  // Opens a session to swip with the configured port and credentials; the
  // error of NewNetconfManager comes back unchanged.
  Result<std::unique_ptr<NetconfManager>> InitNetconfManager(const std::string& swip) const;

  // The five task bodies. What each firing met is counted in tally (a fresh
  // one when none is given); the result is what the main log reports.
  using Tally = FiringTallyPtr;
  Result<void> SetQosLimitTask(const Context& timeout_ctx, int64_t task_delay,
                               Tally tally = std::make_shared<FiringTally>());
  Result<void> SetQosDsQueue(const Context& timeout_ctx,
                             Tally tally = std::make_shared<FiringTally>());
  Result<void> GetIpMacInfo(const Context& timeout_ctx,
                            Tally tally = std::make_shared<FiringTally>());
  Result<void> SetGlobalPolicy(const Context& timeout_ctx,
                               Tally tally = std::make_shared<FiringTally>());
  Result<void> SetQosBurstIp(const Context& timeout_ctx,
                             Tally tally = std::make_shared<FiringTally>());

  // The pending delayed lowering of the rate-limit task, shared by its firings.
  LoweringSlot limit_slot;

  // Test seam: NETCONF options beyond the configuration (time-outs).
  NetconfOptions netconf_options() const;

  // The context a firing's task class is built on, read from Cfg now (a test
  // may edit the configuration between runs), acting through fx.
  TaskContext context(TaskEffects& fx) const {
    return TaskContext{cfg, ctx, netconf_options(), fx};
  }

 private:
  template <class Body>
  Result<void> WithAgentEffects(Tally tally, Body body) const;
};

}  // namespace qos
