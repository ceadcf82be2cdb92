// Keeps the robot's messages within its limit: at most a given number in any
// window (the robot's minute). Alerts past it are merged into one summary that
// goes out as soon as a message may go again. A "send too fast" refusal holds
// every message for a while (the robot's ten minutes), merging meanwhile.
//
// Pure bookkeeping over the times it is handed; the caller sends, reads the
// clock and locks (one pacer per robot, not thread-safe by itself).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qos {

struct PacedAlert {
  std::string module;
  std::string switch_ip;
  std::string cause;
};

// Merged alerts, one row per module and switch in order of first arrival.
struct AlertSummary {
  struct Row {
    std::string module;
    std::string switch_ip;
    int64_t count = 0;
    std::string first_cause;
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> rows;
  int64_t alerts = 0;
  std::chrono::steady_clock::time_point first;  // arrival of the first merged alert
  bool held = false;                            // a refusal held sending meanwhile
};

class AlertPacer {
 public:
  using Clock = std::chrono::steady_clock;
  using Slot = uint64_t;  // one message's place in the window, from Offer or TakeSummary

  struct Limits {
    Clock::duration window = std::chrono::minutes(1);
    Clock::duration hold = std::chrono::minutes(10);
  };
  explicit AlertPacer(Limits limits) : limits_(limits) {}

  // alert may go now (its slot is returned), or it has been merged. While a
  // summary is waiting every alert joins it, so the summary is never passed.
  std::optional<Slot> Offer(Clock::time_point now, int max_per_window, const PacedAlert& alert);
  // The message of slot is done, delivered or not: it counts in the window
  // from now, when the robot has certainly seen it.
  void Settle(Slot slot, Clock::time_point now);
  // The robot refused slot's message as sent too fast: nothing goes until
  // now + hold. A refused alert is merged with alert; a refused summary goes
  // back with PutBack.
  void Refused(Slot slot, Clock::time_point now);
  void Merge(Clock::time_point now, const PacedAlert& alert);
  void PutBack(AlertSummary summary);

  // The waiting summary and its slot when it may go now; it leaves the pacer.
  std::optional<std::pair<AlertSummary, Slot>> TakeSummary(Clock::time_point now);
  // When TakeSummary will next have one: nullopt when no summary waits or
  // only a settle can free a slot.
  std::optional<Clock::time_point> NextSummaryAt(Clock::time_point now);

  bool Pending() const { return pending_.alerts > 0; }

 private:
  void Expire(Clock::time_point now);
  // When a message may go (now when a slot is free), nullopt while every
  // slot is in flight.
  std::optional<Clock::time_point> FreeAt(Clock::time_point now);
  Slot Reserve();

  const Limits limits_;
  int max_per_window_ = 1;
  // Each slot's settle time; Clock::time_point::max() while in flight.
  std::map<Slot, Clock::time_point> slots_;
  Slot next_slot_ = 0;
  std::optional<Clock::time_point> held_until_;
  AlertSummary pending_;
};

// The summary's text for the alert's cause ("N more alerts in the last minute"
// and one line per row), at most kMaxSummaryRows rows and kMaxSummaryCauseBytes
// of each cause; now is when it goes.
inline constexpr size_t kMaxSummaryRows = 20;
inline constexpr size_t kMaxSummaryCauseBytes = 200;
std::string SummaryText(const AlertSummary& summary, int max_per_minute,
                        std::chrono::steady_clock::time_point now);

}  // namespace qos
