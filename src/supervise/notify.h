// systemd's notify protocol (sd_notify): READY=1 once the agent is running,
// STOPPING=1 when a stop signal arrives, and WATCHDOG=1 from a heartbeat
// thread while every scheduler's timing loop keeps making progress.
//
// Without NOTIFY_SOCKET in the environment every call here does nothing: no
// thread, no socket, no traffic. Call from the main thread.
#pragma once

#include <chrono>
#include <optional>

namespace qos::supervise {

// How often the heartbeat pings, and how far behind a scheduler's loop may
// fall before the pings stop, for a watchdog of WATCHDOG_USEC microseconds:
// twice per period, as systemd advises; a loop may lag a whole period but
// never less than kMinStall, so a loaded machine is not taken for a hung one.
struct WatchdogTiming {
  std::chrono::microseconds interval;
  std::chrono::microseconds stall;
};
inline constexpr std::chrono::seconds kMinStall{5};
WatchdogTiming TimingFor(std::chrono::microseconds watchdog_period);

// READY=1, then starts the heartbeat when the service manager asked for a
// watchdog (WATCHDOG_USEC, and WATCHDOG_PID naming this process if set).
void NotifyReady();

// STOPPING=1. The heartbeat goes on (a stop may wait for firings).
void NotifyStopping();

}  // namespace qos::supervise
