// The pacer's bookkeeping on a clock of the test's own: which alerts go and
// which merge, when the summary may go, what a refusal holds, and that the
// robot never sees more than the limit in any window, whatever the timing.
#include "alert/pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace qos {
namespace {

using namespace std::chrono_literals;
using Clock = AlertPacer::Clock;
using Row = AlertSummary::Row;

const Clock::time_point kT0 = Clock::time_point() + 1000h;
Clock::time_point At(std::chrono::milliseconds ms) { return kT0 + ms; }

PacedAlert Alert(const std::string& sw, const std::string& module = "Init NetConf") {
  return {module, sw, "cause of " + sw};
}

// Script steps: 'o' offers an alert (one that goes is settled at once), 'r'
// offers one that the robot refuses as sent too fast, 't' takes the summary
// when one may go (and settles it).
struct Step {
  int64_t at_ms;
  char op;
  // 'o' and 'r': "S" sent or "M" merged; 't': the alerts of the summary
  // taken, "-" for none.
  std::string want;
};

struct Case {
  const char* name;
  int max;
  std::vector<Step> steps;
  // When the waiting summary may go after the last step, in ms; -1: no
  // summary waits, -2: one waits on a message still in flight.
  int64_t next_ms;
};

TEST(AlertPacer, ScriptsOfOffersRefusalsAndSummaries) {
  const Case cases[] = {
      {"below the limit every alert goes", 3, {{0, 'o', "S"}, {10, 'o', "S"}, {20, 'o', "S"}}, -1},
      {"window full: the rest merge, the summary goes when the first message leaves it",
       3,
       {{0, 'o', "S"},
        {1000, 'o', "S"},
        {2000, 'o', "S"},
        {3000, 'o', "M"},
        {4000, 'o', "M"},
        {59999, 't', "-"},
        {60000, 't', "2"}},
       // The summary took the freed place; the next frees when the 1 s message leaves.
       -1},
      {"a waiting summary is never passed, though a place is free",
       2,
       {{0, 'o', "S"}, {0, 'o', "S"}, {5, 'o', "M"}, {61000, 'o', "M"}, {61000, 't', "2"}},
       -1},
      {"after the summary, alerts go again as places free",
       2,
       {{0, 'o', "S"},
        {1000, 'o', "S"},
        {2000, 'o', "M"},
        {60000, 't', "1"},
        {60500, 'o', "M"},
        {61000, 't', "1"},
        {61000, 'o', "M"}},
       120000},
      {"sliding, not fixed minutes: the window counts back from each message",
       2,
       {{0, 'o', "S"}, {59000, 'o', "S"}, {60000, 'o', "S"}, {60001, 'o', "M"}},
       119000},
      {"send too fast holds everything for the hold, the refused alert included",
       5,
       {{0, 'o', "S"},
        {1000, 'r', "S"},
        {2000, 'o', "M"},
        {300000, 'o', "M"},
        {600999, 't', "-"},
        {601000, 't', "3"},
        {601000, 'o', "S"}},
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlertPacer pacer({.window = 60s, .hold = 10min});
    int n = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(std::to_string(s.at_ms) + " " + s.op);
      const auto now = At(std::chrono::milliseconds(s.at_ms));
      if (s.op == 't') {
        auto taken = pacer.TakeSummary(now);
        EXPECT_EQ(taken ? std::to_string(taken->first.alerts) : "-", s.want);
        if (taken) pacer.Settle(taken->second, now);
        continue;
      }
      const PacedAlert a = Alert("10.0.0." + std::to_string(++n));
      auto slot = pacer.Offer(now, c.max, a);
      EXPECT_EQ(slot ? "S" : "M", s.want);
      if (slot && s.op == 'r') {
        pacer.Refused(*slot, now);
        pacer.Merge(now, a);
      } else if (slot) {
        pacer.Settle(*slot, now);
      }
    }
    const auto last = At(std::chrono::milliseconds(c.steps.back().at_ms));
    auto next = pacer.NextSummaryAt(last);
    const int64_t next_ms =
        !pacer.Pending() ? -1
        : next ? std::chrono::duration_cast<std::chrono::milliseconds>(*next - kT0).count()
               : -2;
    EXPECT_EQ(next_ms, c.next_ms);
  }
}

TEST(AlertPacer, AMessageCountsFromWhenItWasDoneAndInFlightOnesHoldTheirPlace) {
  AlertPacer pacer({.window = 60s, .hold = 10min});
  auto first = pacer.Offer(At(0ms), 1, Alert("a"));
  ASSERT_TRUE(first);
  EXPECT_FALSE(pacer.Offer(At(1s), 1, Alert("b"))) << "the first is still in flight";
  EXPECT_EQ(pacer.NextSummaryAt(At(1s)), std::nullopt) << "only its settle can tell";
  pacer.Settle(*first, At(5s));  // the robot may have seen it as late as this
  EXPECT_EQ(pacer.NextSummaryAt(At(5s)), At(65s));
  EXPECT_FALSE(pacer.TakeSummary(At(64999ms)));
  EXPECT_TRUE(pacer.TakeSummary(At(65s)));
}

TEST(AlertPacer, SummaryRowsAreModuleAndSwitchInOrderOfArrivalWithTheFirstCause) {
  AlertPacer pacer({.window = 60s, .hold = 10min});
  auto first = pacer.Offer(At(0ms), 1, Alert("x"));  // in flight: the rest merge
  ASSERT_TRUE(first);
  const PacedAlert merged[] = {{"Init NetConf", "10.0.0.2", "refused"},
                               {"Update Qos Queue", "10.0.0.2", "locked"},
                               {"Init NetConf", "10.0.0.2", "timed out"},
                               {"Upload Info", "", "502"},
                               {"Init NetConf", "10.0.0.1", "refused"}};
  for (const auto& a : merged) EXPECT_FALSE(pacer.Offer(At(1s), 1, a));
  pacer.Settle(*first, At(2s));
  auto taken = pacer.TakeSummary(At(62s));
  ASSERT_TRUE(taken);
  const AlertSummary& s = taken->first;
  EXPECT_EQ(s.alerts, 5);
  EXPECT_EQ(s.first, At(1s));
  EXPECT_FALSE(s.held);
  EXPECT_EQ(s.rows, (std::vector<Row>{{"Init NetConf", "10.0.0.2", 2, "refused"},
                                      {"Update Qos Queue", "10.0.0.2", 1, "locked"},
                                      {"Upload Info", "", 1, "502"},
                                      {"Init NetConf", "10.0.0.1", 1, "refused"}}));
  EXPECT_FALSE(pacer.Pending());
}

// A summary the robot refuses goes back, ahead of what merged since, and waits
// out a new hold.
TEST(AlertPacer, ARefusedSummaryGoesBackAndWaitsAnotherHold) {
  AlertPacer pacer({.window = 60s, .hold = 10min});
  auto s0 = pacer.Offer(At(0ms), 1, Alert("a"));
  pacer.Settle(*s0, At(0ms));
  EXPECT_FALSE(pacer.Offer(At(1s), 1, Alert("b")));
  auto taken = pacer.TakeSummary(At(60s));
  ASSERT_TRUE(taken);
  EXPECT_FALSE(pacer.Offer(At(61s), 1, Alert("b")));  // merged while the summary is out
  EXPECT_FALSE(pacer.Offer(At(61s), 1, Alert("c")));
  pacer.Refused(taken->second, At(62s));
  pacer.PutBack(std::move(taken->first));
  EXPECT_EQ(pacer.NextSummaryAt(At(62s)), At(62s) + 10min);
  EXPECT_FALSE(pacer.TakeSummary(At(62s) + 10min - 1ms));
  auto again = pacer.TakeSummary(At(62s) + 10min);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first.alerts, 3);
  EXPECT_EQ(again->first.first, At(1s));
  EXPECT_TRUE(again->first.held);
  EXPECT_EQ(again->first.rows, (std::vector<Row>{{"Init NetConf", "b", 2, "cause of b"},
                                                 {"Init NetConf", "c", 1, "cause of c"}}));
}

// Alerts from several threads at random moments, each message taking up to
// two seconds: the robot may have received a message at any point between
// its start and its settle, and in no window may it have received more than
// the limit; no alert is lost on the way.
TEST(AlertPacer, NoWindowEverHoldsMoreThanTheLimitAndEveryAlertArrives) {
  for (int max : {1, 3, 20}) {
    SCOPED_TRACE(max);
    std::mt19937 rng(static_cast<unsigned>(max));
    AlertPacer pacer({.window = 60s, .hold = 10min});
    struct Message {
      Clock::time_point start, end;
    };
    std::vector<Message> messages;
    struct InFlight {
      AlertPacer::Slot slot;
      Clock::time_point start, end;
    };
    std::vector<InFlight> flying;
    int64_t alerts = 0, arrived = 0;
    auto settle_due = [&](Clock::time_point now) {
      std::erase_if(flying, [&](const InFlight& f) {
        if (f.end > now) return false;
        pacer.Settle(f.slot, f.end);
        messages.push_back({f.start, f.end});
        return true;
      });
    };
    Clock::time_point now = kT0;
    for (int i = 0; i < 3000; ++i) {
      now += std::chrono::milliseconds(rng() % (i % 500 < 250 ? 200 : 4000));  // bursts
      settle_due(now);
      if (auto taken = pacer.TakeSummary(now)) {
        arrived += taken->first.alerts;
        flying.push_back({taken->second, now, now + std::chrono::milliseconds(rng() % 2000)});
      }
      ++alerts;
      if (auto slot = pacer.Offer(now, max, Alert("10.0.0.1"))) {
        ++arrived;
        flying.push_back({*slot, now, now + std::chrono::milliseconds(rng() % 2000)});
      }
    }
    for (now += 10min; pacer.Pending() || !flying.empty(); now += 100ms) {
      settle_due(now);
      if (auto taken = pacer.TakeSummary(now)) {
        arrived += taken->first.alerts;
        flying.push_back({taken->second, now, now});
      }
    }
    EXPECT_EQ(arrived, alerts);
    for (const auto& m : messages) {
      // Messages the robot may have received in the window ending at m's start.
      int64_t seen = 0;
      for (const auto& o : messages) seen += o.start <= m.start && o.end > m.start - 60s;
      ASSERT_LE(seen, max);
    }
  }
}

TEST(SummaryText, HeadingSpanRowsAndBounds) {
  const std::string long_cause = "line one\nline two " + std::string(181, 'x') + "连接被拒绝";
  struct Case {
    const char* name;
    AlertSummary summary;
    std::chrono::seconds after;  // from the first merged alert to the summary
    std::string want;
  };
  std::vector<Row> many;
  for (int i = 0; i < 23; ++i)
    many.push_back({"Init NetConf", "10.0.1." + std::to_string(i), 1, "refused"});
  many[22].count = 5;
  const Case cases[] = {
      {"window",
       {{{"SetQosDsQueue Task Init NetConf", "10.0.0.1", 3, "dial: connection refused"},
         {"CollectorTask Upload Info", "", 1, "502"}},
        4},
       59s,
       "4 more alerts in the last minute, past the robot's 20 a minute:\n\n"
       "- SetQosDsQueue Task Init NetConf · 10.0.0.1 × 3: dial: connection refused\n"
       "- CollectorTask Upload Info · - × 1: 502"},
      {"hold",
       {{{"m", "10.0.0.1", 7, "c"}}, 7, {}, true},
       10min + 30s,
       "7 more alerts in the last 11 minutes, held while the robot refused messages as sent too "
       "fast (errcode 130101):\n\n"
       "- m · 10.0.0.1 × 7: c"},
      {"cause on one line, cut at a character",
       {{{"m", "10.0.0.1", 1, long_cause}}, 1},
       1s,
       "1 more alerts in the last minute, past the robot's 20 a minute:\n\n- m · 10.0.0.1 × 1: "
       "line one line two " +
           std::string(181, 'x') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlertSummary s = c.summary;
    s.first = kT0;
    EXPECT_EQ(SummaryText(s, 20, kT0 + c.after), c.want);
  }

  AlertSummary s{many, 27, kT0};
  const std::string text = SummaryText(s, 20, kT0 + 1s);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 20);
  EXPECT_TRUE(
      text.ends_with("\n- Init NetConf · 10.0.1.19 × 1: refused\n"
                     "- … 3 more module and switch pairs, 7 alerts"))
      << text;
}

}  // namespace
}  // namespace qos
