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

#include "base/context.h"
#include "base/thread_annotations.h"
#include "log/logger.h"
#include "netconf/records.h"
#include "tasks/effects.h"
#include "tasks/qos_task.h"
#include "tasks/task_context.h"

namespace qos {

struct LimitPlan {
  int64_t cirKbps = 0;  // per uplink port
  bool update = false;  // some uplink port is missing or carries another CIR
  // The uplinks' highest CIR is above cirKbps: the write waits taskDelay
  // and a second read.
  bool lowering = false;
  SwitchPlan shown;  // per differing uplink port: "CIR <kbit/s>" current → wanted
};

// Pure: the step for the selected core switch from its rate limits.
LimitPlan PlanQosLimit(const KgSwitchQosLimit& core, const std::vector<QosIfLr>& current,
                       int64_t taskDelay);

// The one pending lowering of the process. Taking it stores a timer of the
// delay in the slot when the slot is empty; the hold frees the slot (and
// cancels its timer) when released or destroyed. The slot is only touched
// under mu, never while waiting.
class LoweringHold {
 public:
  LoweringHold(Mutex& mu, std::optional<Context>& slot, int64_t delaySeconds);
  ~LoweringHold() { Release(); }
  LoweringHold(const LoweringHold&) = delete;
  LoweringHold& operator=(const LoweringHold&) = delete;

  // False when another firing's lowering holds the slot.
  bool held() const { return timer_.has_value(); }
  // Ends when the delay has passed; only while held().
  const Context& timer() const { return *timer_; }
  void Release();

 private:
  Mutex& mu_;
  std::optional<Context>& slot_;
  std::optional<Context> timer_;
};

class QosLimitTask {
 public:
  // slotMu and slot: the process's pending-lowering slot (QosTask's).
  QosLimitTask(const TaskContext& tc, Mutex& slotMu, std::optional<Context>& slot);
  MaybeError Run(const Context& deadline, int64_t taskDelay);

 private:
  // The server's core entry, or nullopt when the firing ends here.
  std::optional<KgSwitchQosLimit> AskServer(const Context& deadline);
  void Sync(const Context& deadline, const KgSwitchQosLimit& core, int64_t taskDelay);
  // Both return false when the firing ends without the read-back.
  bool RaiseNow(const Context& deadline, NetconfManager& nc, const KgSwitchQosLimit& core,
                const LimitPlan& plan);
  bool LowerLater(const Context& deadline, NetconfManager& nc, const KgSwitchQosLimit& core,
                  const LimitPlan& plan, int64_t taskDelay);
  MaybeError Write(NetconfManager& nc, const KgSwitchQosLimit& core, int64_t cirKbps);

  const TaskContext& tc_;
  Mutex& slotMu_;
  std::optional<Context>& slot_;
  Logger& log_;
};

}  // namespace qos
