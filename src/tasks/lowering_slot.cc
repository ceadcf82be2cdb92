#include "tasks/lowering_slot.h"

namespace qos {

LoweringHold::LoweringHold(LoweringSlot& slot, int64_t delay_seconds) : slot_(slot) {
  // Test and store under one hold, so at most one lowering waits.
  MutexLock hold(slot_.mu);
  if (slot_.timer) return;
  timer_ = Context::WithTimeout(Context::Background(), BoundedSeconds(delay_seconds));
  slot_.timer = *timer_;
}

void LoweringHold::Release() {
  if (!timer_) return;
  timer_->Cancel();
  timer_.reset();
  MutexLock hold(slot_.mu);
  slot_.timer.reset();
}

}  // namespace qos
