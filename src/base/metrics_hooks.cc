/*
 * Holds the sink pointer and per-thread task; Install's release store pairs with Active's acquire
 * load.
 */
#include "base/metrics_hooks.h"

namespace qos::metrics {

namespace detail {
std::atomic<Sink*> g_sink{nullptr};
thread_local const std::string* t_task = nullptr;
}  // namespace detail

void Install(Sink* sink) { detail::g_sink.store(sink, std::memory_order_release); }

}  // namespace qos::metrics
