/*
 * Tells systemd about start, stop and liveness; NotifyReady also starts a detached heartbeat that
 * pings only while no scheduler loop is behind.
 */
#include "supervise/notify.h"

#include <pthread.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/scheduler.h"
#include "log/logger.h"

namespace qos::supervise {

namespace {

bool Supervised() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket && *socket;
}

[[noreturn]] void Heartbeat(WatchdogTiming timing) {
  bool pinging = true;
  for (;;) {
    std::this_thread::sleep_for(timing.interval);
    const int behind = Scheduler::LoopsBehind(SteadyClock::now(), timing.stall);
    if (behind == 0) {
      sd_notify(0, "WATCHDOG=1");
      if (!pinging) Std().Infof("Watchdog pings resumed: every scheduler loop is making progress");
      pinging = true;
    } else if (pinging) {
      // Logs the change once, not every round; pings resume by themselves when a later round finds
      // no loop behind.
      pinging = false;
      Std().Errorf("Watchdog pings stopped: %d scheduler loop(s) made no progress for over %d ms",
                   behind,
                   std::chrono::duration_cast<std::chrono::milliseconds>(timing.stall).count());
    }
  }
}

}  // namespace

WatchdogTiming TimingFor(std::chrono::microseconds period) {
  // A 20 s period gives 10 s pings and a 20 s stall; 2 s gives 1 s and 5 s. The 1 microsecond
  // floor keeps a period of 1 from halving to a sleep of zero.
  return {.interval = std::max(period / 2, std::chrono::microseconds(1)),
          .stall = std::max<std::chrono::microseconds>(period, kMinStall)};
}

void NotifyReady() {
  if (!Supervised()) return;
  sd_notify(0, "READY=1");
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  try {
    std::thread heartbeat(Heartbeat, TimingFor(std::chrono::microseconds(usec)));
    pthread_setname_np(heartbeat.native_handle(), "qos-watchdog");
    // Heartbeat never returns, so it cannot be joined, and destroying a joinable std::thread would
    // terminate the process.
    heartbeat.detach();
  } catch (const std::system_error& ex) {
    Std().Errorf("Failed to start the watchdog heartbeat: %s", std::string(ex.what()));
  }
}

void NotifyStopping() {
  if (Supervised()) sd_notify(0, "STOPPING=1");
}

}  // namespace qos::supervise
