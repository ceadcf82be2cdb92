/*
 * Decides, from the times it is handed, whether an alert goes out at once or is merged into a
 * waiting summary. Offer either reserves a slot, which the caller later ends with Settle or
 * Refused, or merges the alert; TakeSummary hands the merged alerts over with a slot of their own.
 * Both ask FreeAt, which drops expired slots and holds before it looks at the limit. The slot map,
 * the hold and the waiting summary are shared by all these steps, so calls must not overlap.
 */
#include "alert/pacer.h"

#include <algorithm>

#include "base/strf.h"

namespace qos {

namespace {

constexpr auto kInFlight = AlertPacer::Clock::time_point::max();

// text cut to at most max bytes at a character boundary, "…" marking a cut;
// line breaks become spaces so that a cause stays on its line.
std::string OneLineCut(const std::string& text, size_t max) {
  std::string out = text;
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  if (out.size() <= max) return out;
  // The byte at max exists because the text is longer. With max 200 and a three-byte character at
  // bytes 199 to 201, end steps back to 199 and the whole character goes. The mark's own bytes
  // come on top of max.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
  out.resize(end);
  return out + "…";
}

}  // namespace

AlertPacer::Slot AlertPacer::Reserve() {
  const Slot slot = next_slot_++;
  slots_.emplace(slot, kInFlight);
  return slot;
}

void AlertPacer::Expire(Clock::time_point now) {
  // In-flight slots are tested first: they never expire, and adding the window to the maximum time
  // point would overflow.
  std::erase_if(slots_, [&](const auto& s) {
    return s.second != kInFlight && s.second + limits_.window <= now;
  });
  if (held_until_ && *held_until_ <= now) held_until_.reset();
}

std::optional<AlertPacer::Clock::time_point> AlertPacer::FreeAt(Clock::time_point now) {
  Expire(now);
  if (held_until_) return held_until_;
  if (slots_.size() < static_cast<size_t>(max_per_window_)) return now;
  // Full: the slots that leave first are the earliest settled ones; as many
  // must leave as there are slots beyond the limit, plus one.
  std::vector<Clock::time_point> settled;
  for (const auto& s : slots_)
    if (s.second != kInFlight) settled.push_back(s.second);
  // Above 1 when the limit was lowered: 5 slots under a limit of 3 need 3 to leave, so the third
  // earliest settle time decides.
  const size_t must_leave = slots_.size() - static_cast<size_t>(max_per_window_) + 1;
  if (settled.size() < must_leave) return std::nullopt;
  std::nth_element(settled.begin(), settled.begin() + static_cast<long>(must_leave - 1),
                   settled.end());
  return settled[must_leave - 1] + limits_.window;
}

std::optional<AlertPacer::Slot> AlertPacer::Offer(Clock::time_point now, int max_per_window,
                                                  const PacedAlert& alert) {
  // Kept for TakeSummary and NextSummaryAt, which are given no limit. At 0 no number of expiries
  // would ever free a slot.
  max_per_window_ = std::max(1, max_per_window);
  if (!Pending()) {
    auto free_at = FreeAt(now);
    if (free_at && *free_at <= now) return Reserve();
  }
  Merge(now, alert);
  return std::nullopt;
}

void AlertPacer::Settle(Slot slot, Clock::time_point now) {
  if (auto it = slots_.find(slot); it != slots_.end()) it->second = now;
}

void AlertPacer::Refused(Slot slot, Clock::time_point now) {
  Settle(slot, now);
  held_until_ = now + limits_.hold;
  // A summary begun later in the hold gets this flag from Merge.
  if (Pending()) pending_.held = true;
}

void AlertPacer::Merge(Clock::time_point now, const PacedAlert& alert) {
  if (!Pending()) {
    pending_ = AlertSummary{};
    pending_.first = now;
    pending_.held = held_until_ && now < *held_until_;
  }
  ++pending_.alerts;
  auto row = std::find_if(pending_.rows.begin(), pending_.rows.end(), [&](const auto& r) {
    return r.module == alert.module && r.switch_ip == alert.switch_ip;
  });
  if (row != pending_.rows.end()) {
    ++row->count;
    return;
  }
  pending_.rows.push_back({alert.module, alert.switch_ip, 1, alert.cause});
}

void AlertPacer::PutBack(AlertSummary summary) {
  // The summary's alerts came first; those merged since follow them.
  for (const auto& r : pending_.rows) {
    auto row = std::find_if(summary.rows.begin(), summary.rows.end(), [&](const auto& s) {
      return s.module == r.module && s.switch_ip == r.switch_ip;
    });
    if (row != summary.rows.end())
      row->count += r.count;
    else
      summary.rows.push_back(r);
  }
  summary.alerts += pending_.alerts;
  // The returned summary keeps its own first time, the older one, so its text covers the whole
  // span.
  summary.held = summary.held || pending_.held || held_until_.has_value();
  pending_ = std::move(summary);
}

std::optional<std::pair<AlertSummary, AlertPacer::Slot>> AlertPacer::TakeSummary(
    Clock::time_point now) {
  if (!Pending()) return std::nullopt;
  auto free_at = FreeAt(now);
  if (!free_at || *free_at > now) return std::nullopt;
  AlertSummary out = std::move(pending_);
  // Moving leaves the alert count as it was, so without this reset Pending() would stay true.
  pending_ = AlertSummary{};
  return std::pair{std::move(out), Reserve()};
}

std::optional<AlertPacer::Clock::time_point> AlertPacer::NextSummaryAt(Clock::time_point now) {
  if (!Pending()) return std::nullopt;
  return FreeAt(now);
}

std::string SummaryText(const AlertSummary& summary, int max_per_minute,
                        std::chrono::steady_clock::time_point now) {
  // Rounded up, and at least 1: 61 seconds read as 2 minutes.
  const auto minutes =
      std::max<int64_t>(1, std::chrono::ceil<std::chrono::minutes>(now - summary.first).count());
  const std::string span = minutes == 1 ? "minute" : Strf("%d minutes", minutes);
  std::string text =
      summary.held
          ? Strf(
                "%d more alerts in the last %s, held while the robot refused messages as sent "
                "too fast (errcode 130101):\n\n",
                summary.alerts, span)
          : Strf("%d more alerts in the last %s, past the robot's %d a minute:\n\n", summary.alerts,
                 span, max_per_minute);
  const size_t shown = std::min(summary.rows.size(), kMaxSummaryRows);
  for (size_t i = 0; i < shown; ++i) {
    const auto& r = summary.rows[i];
    text += Strf("- %s · %s × %d: %s\n", r.module, r.switch_ip.empty() ? "-" : r.switch_ip, r.count,
                 OneLineCut(r.first_cause, kMaxSummaryCauseBytes));
  }
  if (shown < summary.rows.size()) {
    int64_t rest = 0;
    for (size_t i = shown; i < summary.rows.size(); ++i) rest += summary.rows[i].count;
    text +=
        Strf("- … %d more module and switch pairs, %d alerts\n", summary.rows.size() - shown, rest);
  }
  text.pop_back();  // the last line break
  return text;
}

}  // namespace qos
