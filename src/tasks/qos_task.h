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
  std::string Swip;
  std::string SwitchType;  // "core", "access" or ""
  std::string SwitchName;
  std::vector<InterfaceWithDs> Interfaces;
  static constexpr auto fields() {
    return std::tuple{Field("Swip", "swip", &Switch::Swip),
                      Field("SwitchType", "switch_type", &Switch::SwitchType),
                      Field("SwitchName", "switch_name", &Switch::SwitchName),
                      Field("Interfaces", "interfaces", &Switch::Interfaces)};
  }
};

class QosTask {
 public:
  // cfg must outlive the task (it lives for the process).
  QosTask(const Config& cfg, Context ctx) : Cfg(cfg), Ctx(std::move(ctx)) {}

  const Config& Cfg;
  const Context Ctx;  // the application context; ends when the agent stops

  // Opens a session to swip with the configured port and credentials; the
  // error of NewNetconfManager comes back unchanged.
  Result<std::unique_ptr<NetconfManager>> initNetconfManager(const std::string& swip) const;

  // The five task bodies; each returns an error, or nullopt.
  Result<void> SetQosLimitTask(const Context& timeOutCtx, int64_t taskDelay);
  Result<void> SetQosDsQueue(const Context& timeoutCtx);
  Result<void> GetIpMacInfo(const Context& timeOutCtx);
  Result<void> SetGlobalPolicy(const Context& timeoutCtx);
  Result<void> SetQosBurstIp(const Context& timeoutCtx);

  // The pending delayed lowering of the rate-limit task, shared by its firings.
  LoweringSlot limitSlot;

  // Test seam: NETCONF options beyond the configuration (time-outs).
  NetconfOptions netconfOptions() const;

  // The context a firing's task class is built on, read from Cfg now (a test
  // may edit the configuration between runs), acting through fx.
  TaskContext context(TaskEffects& fx) const { return TaskContext{Cfg, Ctx, netconfOptions(), fx}; }

 private:
  template <class Body>
  Result<void> WithAgentEffects(Body body) const;
};

}  // namespace qos
