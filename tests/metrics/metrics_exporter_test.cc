// The exporter in-process, installed as the metrics sink and driven through
// the hooks the subsystems call; read back as the text a scrape returns.
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/metrics_hooks.h"
#include "metrics/build_info.h"
#include "metrics/exporter.h"
#include "metrics/process_collector.h"
#include "support/prom_text.h"

namespace qos::metrics {
namespace {

using testing::Matching;
using testing::ParsePromText;
using testing::PromSample;
using testing::Sum;

// Drives the metrics exporter inside one process: tests raise events through the hooks, serialize
// the registry to exposition text, parse it back and assert on the samples. An Installed object
// makes its exporter the process-wide sink while it lives, so two must not overlap. Parsed samples
// are snapshots, so a test has to scrape after the events it wants to see. The process figures
// take another path: a ProcessCollector is scraped directly, with no sink, and compared with
// /proc/self/status.
std::string Scrape(const prometheus::Collectable& c) {
  return prometheus::TextSerializer().Serialize(c.Collect());
}

// An exporter installed as the sink for the test's life.
class Installed {
 public:
  // Expectations below rest on these settings: a task listed here keeps its own label value, while
  // a firing under an unlisted name is counted as "other".
  Installed()
      : exporter_({.listen = "",
                   .tasks = {"QosLimit", "QosQueue"},
                   .central_url = "http://127.0.0.1:18080",
                   .central_paths = {"/velmark/get_high_gb"},
                   .robot_url = "http://127.0.0.1:18080/robot/send"}) {
    Install(&exporter_);
  }
  // The body runs before exporter_ is destroyed, so the sink never points at a dead exporter. It
  // also leaves the sink null, which WithoutASinkTheHooksDoNothing asserts at its start.
  ~Installed() { Install(nullptr); }
  std::string Text() const { return Scrape(*exporter_.registry()); }
  std::vector<PromSample> Samples() const { return ParsePromText(Text()); }

 private:
  Exporter exporter_;
};

// An absent verdict means promtool could not be run: the test prints a note and goes on without
// failing. An empty verdict means promtool had no complaint, and any other text fails the test
// along with the whole exposition.
void ExpectLintClean(const std::string& text) {
  auto verdict = testing::PromtoolCheck(text);
  if (!verdict) {
    std::printf("promtool not installed: exposition not checked by it\n");
    return;
  }
  EXPECT_EQ(*verdict, "") << text;
}

TEST(MetricsExporter, ConfiguredTasksAndAlertResultsStartAtZero) {
  Installed m;
  const std::string text = m.Text();
  ExpectLintClean(text);
  auto s = ParsePromText(text);
  for (const char* task : {"QosLimit", "QosQueue"}) {
    for (const char* result : {"ok", "error", "timeout", "skipped"})
      EXPECT_EQ(Matching(s, "qos_task_firings_total", {{"task", task}, {"result", result}}).size(),
                1u)
          << task << " " << result;
    EXPECT_EQ(Matching(s, "qos_task_running", {{"task", task}}).size(), 1u);
  }
  for (const char* result : {"sent", "failed", "skipped", "merged", "throttled"})
    EXPECT_EQ(Matching(s, "qos_alerts_total", {{"result", result}}).size(), 1u) << result;
  auto info = Matching(s, "qos_build_info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].value, 1);
  EXPECT_EQ(info[0].labels["version"], BuildVersion());
  EXPECT_EQ(info[0].labels["revision"], BuildRevision());
  EXPECT_TRUE(Matching(s, "qos_task_last_success_timestamp_seconds").empty()) << "no success yet";
}

TEST(MetricsExporter, FiringsCountByOutcomeWithDurationRunningAndLastSuccess) {
  Installed m;
  // Taken before the first firing, so the last-success timestamp can be checked against a lower
  // bound on the same wall clock.
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  {
    FiringProbe ok("QosLimit");
    // The gauge has to be scraped while the probe is still open; once End has run it is back to 0.
    EXPECT_EQ(Sum(m.Samples(), "qos_task_running", {{"task", "QosLimit"}}), 1);
    ok.End(FiringResult::kOk);
    ok.End(FiringResult::kError);  // a second End changes nothing
  }
  FiringProbe("QosQueue").End(FiringResult::kTimeout);
  FiringProbe("QosQueue").End(FiringResult::kError);
  {
    // Destroyed without End, the probe counts as "skipped" and leaves no duration. QosQueue thus
    // has three firings but a duration count of 2.
    FiringProbe never("QosQueue");
  }  // the stop came first
  FiringProbe("qoslimit").End(FiringResult::kOk);  // not a configured task

  const std::string text = m.Text();
  ExpectLintClean(text);
  auto s = ParsePromText(text);
  auto firings = [&](const char* task, const char* result) {
    return Sum(s, "qos_task_firings_total", {{"task", task}, {"result", result}});
  };
  EXPECT_EQ(firings("QosLimit", "ok"), 1);
  EXPECT_EQ(firings("QosLimit", "error"), 0);
  EXPECT_EQ(firings("QosQueue", "timeout"), 1);
  EXPECT_EQ(firings("QosQueue", "error"), 1);
  EXPECT_EQ(firings("QosQueue", "skipped"), 1);
  // "qoslimit" differs from the configured name only in case, so task names are matched
  // case-sensitively.
  EXPECT_EQ(firings("other", "ok"), 1);
  EXPECT_EQ(Sum(s, "qos_task_running"), 0);
  // Skipped firings have no duration; the others do.
  EXPECT_EQ(Sum(s, "qos_task_duration_seconds_count", {{"task", "QosQueue"}}), 2);
  // One, although End was called twice: the second call adds neither an error firing nor a
  // duration.
  EXPECT_EQ(Sum(s, "qos_task_duration_seconds_count", {{"task", "QosLimit"}}), 1);
  auto last = Matching(s, "qos_task_last_success_timestamp_seconds", {{"task", "QosLimit"}});
  ASSERT_EQ(last.size(), 1u);
  EXPECT_GE(last[0].value, before);
  EXPECT_TRUE(
      Matching(s, "qos_task_last_success_timestamp_seconds", {{"task", "QosQueue"}}).empty());
}

TEST(MetricsExporter, SwitchChangesCarryTheTaskOfTheBodyThread) {
  Installed m;
  // Declared after m, so it is destroyed first and its destructor still finds the exporter
  // installed.
  FiringProbe firing("QosLimit");
  // Labelled wraps the callable so that the task name is set on the calling thread just while the
  // body runs. CountSwitchChange takes no task argument; the label comes from that state.
  auto body = firing.Labelled([](const std::string& host) {
    CountSwitchChange(host);
    return std::string(CurrentTask());
  });
  EXPECT_EQ(body("127.0.0.1"), "QosLimit");
  EXPECT_EQ(CurrentTask(), "") << "the label ends with the body";
  CountSwitchChange("127.0.0.1");  // outside any firing
  auto s = m.Samples();
  EXPECT_EQ(Sum(s, "qos_switch_changes_total", {{"task", "QosLimit"}, {"switch", "127.0.0.1"}}), 1);
  EXPECT_EQ(Sum(s, "qos_switch_changes_total", {{"task", "other"}, {"switch", "127.0.0.1"}}), 1);
}

TEST(MetricsExporter, LabelsStayBoundedWhateverComesIn) {
  Installed m;
  for (int i = 0; i < 300; ++i)
    CountNetconfSession("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                        SessionResult::kDialError);
  CountHttpRequest("http://127.0.0.1:18080/velmark/get_high_gb?kg_group=kg-1", HttpResult::kOk);
  CountHttpRequest("http://127.0.0.1:18080/robot/send?access_token=SECRET-TOKEN&sign=abc",
                   HttpResult::kSendError);
  CountHttpRequest("http://127.0.0.1:18080/velmark/../../etc/passwd", HttpResult::kAnswerError);
  {
    // The timer records when it is destroyed, so each one gets a scope that closes before the
    // scrape.
    RpcTimer t("<edit-config><config><ifName>100GE1/0/1</ifName></config></edit-config>");
  }
  {
    RpcTimer t("<get-config><source><running/></source></get-config>");
  }
  {
    RpcTimer t("<weird-op/>");
  }
  CountLogWriteFailure("main");
  CountLogWriteFailure("main");
  CountAlert(AlertResult::kSent);
  CountAlert(AlertResult::kSkipped);

  const std::string text = m.Text();
  ExpectLintClean(text);
  auto s = ParsePromText(text);
  auto sessions = Matching(s, "qos_netconf_sessions_total");
  // With a single result in use there is one series per switch label: the addresses admitted
  // first, plus "other", which collects the remaining sessions. The sum by result shows that none
  // of the 300 is lost.
  EXPECT_EQ(sessions.size(), kMaxSwitchLabels + 1);
  EXPECT_EQ(Sum(s, "qos_netconf_sessions_total", {{"switch", "other"}}), 300 - kMaxSwitchLabels);
  EXPECT_EQ(Sum(s, "qos_netconf_sessions_total", {{"result", "dial_error"}}), 300);
  EXPECT_EQ(
      Sum(s, "qos_http_requests_total", {{"endpoint", "/velmark/get_high_gb"}, {"result", "ok"}}),
      1);
  EXPECT_EQ(Sum(s, "qos_http_requests_total", {{"endpoint", "robot"}, {"result", "send_error"}}),
            1);
  EXPECT_EQ(Sum(s, "qos_http_requests_total", {{"endpoint", "other"}, {"result", "answer_error"}}),
            1);
  // Three requests make three series, so no extra one was created from a raw URL.
  EXPECT_EQ(Matching(s, "qos_http_requests_total").size(), 3u);
  for (const char* op : {"edit-config", "get-config", "other"})
    EXPECT_EQ(Sum(s, "qos_netconf_rpc_duration_seconds_count", {{"operation", op}}), 1) << op;
  EXPECT_EQ(Sum(s, "qos_log_write_failures_total", {{"logger", "main"}}), 2);
  EXPECT_EQ(Sum(s, "qos_alerts_total", {{"result", "sent"}}), 1);
  EXPECT_EQ(Sum(s, "qos_alerts_total", {{"result", "skipped"}}), 1);
  // Nothing from a URL's query or an rpc's content reaches the scrape.
  for (const char* secret : {"SECRET-TOKEN", "kg_group", "100GE1/0/1", "passwd", "weird"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(MetricsExporter, WithoutASinkTheHooksDoNothing) {
  ASSERT_EQ(Active(), nullptr);
  FiringProbe firing("QosLimit");  // no sink: nothing recorded, nothing to end
  CountHttpRequest("http://x/", HttpResult::kOk);
  {
    RpcTimer t("<get/>");
  }
  // Installed afterwards, the exporter sees none of it.
  Installed m;
  // The probe began without a sink, so ending it now must not count a firing that the exporter
  // never saw start.
  firing.End(FiringResult::kOk);
  auto s = m.Samples();
  // Firing series exist at zero for the configured tasks, hence a sum. HTTP and rpc series appear
  // with their first event, hence the checks for emptiness.
  EXPECT_EQ(Sum(s, "qos_task_firings_total"), 0);
  EXPECT_TRUE(Matching(s, "qos_http_requests_total").empty());
  EXPECT_TRUE(Matching(s, "qos_netconf_rpc_duration_seconds_count").empty());
}

// /proc/self/status, field in KiB.
double StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  // The match is anchored at the line start and includes the colon. std::stod skips the padding
  // and stops at the unit, so "VmRSS:   5120 kB" gives 5120; "Threads" has no unit and comes back
  // as a plain count.
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
  return -1;
}

TEST(MetricsExporter, ProcessFiguresComeFromProcSelf) {
  ProcessCollector process;
  const std::string text = Scrape(process);
  ExpectLintClean(text);
  auto s = ParsePromText(text);
  // A missing metric fails here and yields -1, so m[0] is never read from an empty vector.
  auto one = [&](const char* name) {
    auto m = Matching(s, name);
    EXPECT_EQ(m.size(), 1u) << name;
    return m.empty() ? -1.0 : m[0].value;
  };
  const double rss_kib = StatusKiB("VmRSS");
  // The two readings are taken at different moments, so they need only agree within a factor of
  // two: 10240 KiB accepts values between 5 and 20 MiB. That still catches a figure left in KiB or
  // pages.
  EXPECT_GT(one("process_resident_memory_bytes"), rss_kib * 1024 / 2);
  EXPECT_LT(one("process_resident_memory_bytes"), rss_kib * 1024 * 2);
  EXPECT_EQ(one("process_threads"), StatusKiB("Threads"));
  // The collector's own directory stream is not counted: one more open
  // descriptor shows up as one more.
  const double fds = one("process_open_fds");
  const int extra = ::dup(0);
  // Needs a fresh scrape, as s holds the text from before the dup.
  EXPECT_EQ(Sum(ParsePromText(Scrape(process)), "process_open_fds"), fds + 1);
  ::close(extra);
  EXPECT_GT(one("process_max_fds"), 0);
  EXPECT_GE(one("process_virtual_memory_bytes"), one("process_resident_memory_bytes"));
  EXPECT_GE(one("process_cpu_seconds_total"), 0);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Wide limits that catch a wrong unit or epoch: milliseconds would land far above now, and
  // seconds since boot far below the one-year floor.
  EXPECT_LE(one("process_start_time_seconds"), now + 1);
  EXPECT_GT(one("process_start_time_seconds"), now - 24 * 3600 * 365);
}

TEST(MetricsExporter, RefusedPlansCountPerTask) {
  Installed m;
  {
    const std::string queue = "QosQueue";
    detail::TaskScope scope(&queue);
    CountPlanRefused();
    CountPlanRefused();
  }
  {
    const std::string unknown = "NotConfigured";
    detail::TaskScope scope(&unknown);
    CountPlanRefused();
  }
  const std::string text = m.Text();
  ExpectLintClean(text);
  auto s = ParsePromText(text);
  EXPECT_EQ(Sum(s, "qos_plans_refused_total", {{"task", "QosQueue"}}), 2);
  EXPECT_EQ(Sum(s, "qos_plans_refused_total", {{"task", "other"}}), 1);
  EXPECT_EQ(Matching(s, "qos_plans_refused_total").size(), 2u);
}

}  // namespace
}  // namespace qos::metrics
