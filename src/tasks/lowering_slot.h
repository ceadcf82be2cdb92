// The one pending lowering of the rate-limit task: a lowering waits taskDelay
// before it is written, and at most one waits at a time across all firings.
#pragma once

#include <cstdint>
#include <optional>

#include "base/context.h"
#include "base/thread_annotations.h"

namespace qos {

// The timer of the lowering that waits, or none. Touched only under mu, never
// while waiting.
struct LoweringSlot {
  Mutex mu;
  std::optional<Context> timer GUARDED_BY(mu);
};

// Takes the slot when it is empty, storing a timer of the delay in it; frees
// the slot (and cancels its timer) when released or destroyed.
class LoweringHold {
 public:
  LoweringHold(LoweringSlot& slot, int64_t delay_seconds);
  ~LoweringHold() { Release(); }
  LoweringHold(const LoweringHold&) = delete;
  LoweringHold& operator=(const LoweringHold&) = delete;

  // False when another firing's lowering holds the slot.
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  bool held() const { return timer_.has_value(); }
  // Ends when the delay has passed; only while held().
  // NOLINTNEXTLINE(readability-identifier-naming,bugprone-unchecked-optional-access): accessor
  const Context& timer() const { return *timer_; }
  void Release();

 private:
  LoweringSlot& slot_;
  std::optional<Context> timer_;
};

}  // namespace qos
