#include "metrics/exporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <prometheus/exposer.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "base/strf.h"
#include "metrics/build_info.h"
#include "metrics/process_collector.h"

namespace qos::metrics {

namespace {

using prometheus::Labels;

// Firings last from well under a second to the QosLimit delay plus its
// time-out; calls from milliseconds to the rpc time-out.
const prometheus::Histogram::BucketBoundaries kFiringBuckets{0.1, 0.25, 0.5, 1,   2.5, 5,
                                                             10,  30,   60,  120, 300, 600};
// Upper bounds in seconds, which must stay in ascending order. An rpc of 0.03 s is first counted
// under 0.05; one above 120 s lands only in the +Inf bucket that the library adds.
const prometheus::Histogram::BucketBoundaries kRpcBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                          1,     2.5,  5,     10,   30,  60,   120};

constexpr FiringResult kFiringResults[] = {FiringResult::kOk, FiringResult::kError,
                                           FiringResult::kTimeout, FiringResult::kSkipped};
constexpr AlertResult kAlertResults[] = {AlertResult::kSent, AlertResult::kFailed,
                                         AlertResult::kSkipped, AlertResult::kMerged,
                                         AlertResult::kThrottled};

// Labels holds std::string values, and a string_view does not convert to one implicitly.
std::string S(std::string_view v) { return std::string(v); }

// Uses the wall clock, not a steady one, because the value is published as seconds since the
// epoch.
double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Binds addr once the way the listener will (SO_REUSEADDR), so a failure is
// told with its errno rather than the web server's generic complaint.
Result<void> ProbeBind(const ListenAddress& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(MakeError("socket: %s", std::string(std::strerror(errno))));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(addr.port);
  ::inet_pton(AF_INET, addr.host.c_str(), &sa.sin_addr);
  // Keeps the outcome until the socket is closed, so both paths release it; the message is built
  // before close can change errno. With port 0 this only shows that some port is free, and the
  // listener picks its own later.
  Result<void> bound;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
    bound = Fail(MakeError("bind: %s", std::string(std::strerror(errno))));
  ::close(fd);
  return bound;
}

// The listener's web server, set for clients that connect and then send
// nothing, or a header a byte at a time. Each worker thread serves one
// connection at a time; connections not yet taken up wait in the kernel's
// accept queue, where they cost the agent no descriptor. A worker gives a
// client at most the request time-out, so the workers clear a queue of N such
// connections in about N * timeout / workers (2,000 in 0.8 s with 128).
//
// A scraper sends its request right behind the handshake, so a request still
// incomplete 50 ms after a worker took its connection is idle or hostile. The
// same bound stops a write to a client that has stopped reading.
constexpr int kRequestTimeoutMs = 50;
// Room for a flood of a few thousand connections; past it the kernel drops new
// SYNs, a scraper's among them (whose retry comes a second later). Linux caps
// it at net.core.somaxconn.
constexpr int kListenBacklog = 4096;
// Connections accepted and waiting for a worker: each holds a descriptor, while
// the kernel's queue behind them waits for free.
constexpr int kConnectionQueue = 8;
// Workers: an eighth of the descriptor limit, so that a flood leaves the switch
// sessions theirs; at least 8, at most 128.
constexpr rlim_t kMinWorkers = 8;
constexpr rlim_t kMaxWorkers = 128;

int Workers() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return kMaxWorkers;
  return static_cast<int>(std::clamp(limit.rlim_cur / 8, kMinWorkers, kMaxWorkers));
}

std::vector<std::string> ServerOptions(const ListenAddress& addr) {
  const std::string timeout = std::to_string(kRequestTimeoutMs);
  return {
      "listening_ports",       addr.Text(),                       //
      "num_threads",           std::to_string(Workers()),         //
      "listen_backlog",        std::to_string(kListenBacklog),    //
      "connection_queue",      std::to_string(kConnectionQueue),  //
      "request_timeout_ms",    timeout,                           //
      "enable_keep_alive",     "no",  // a kept-alive scraper would hold a worker between scrapes
      "keep_alive_timeout_ms", timeout};
}

}  // namespace

Exporter::Exporter(const ExporterOptions& o)
    : tasks_(o.tasks.begin(), o.tasks.end()),
      endpoints_(o.central_url, o.central_paths, o.robot_url),
      firings_(
          prometheus::BuildCounter()
              .Name("qos_task_firings_total")
              .Help(
                  "Task firings by outcome: ok, error (the body failed), timeout (the deadline passed "
                  "first), skipped (the agent stopped before the firing had an outcome).")
              .Register(*registry_)),
      duration_(prometheus::BuildHistogram()
                    .Name("qos_task_duration_seconds")
                    .Help("Time from a firing's start to its outcome (ok, error or timeout).")
                    .Register(*registry_)),
      last_success_(prometheus::BuildGauge()
                        .Name("qos_task_last_success_timestamp_seconds")
                        .Help("When the task last ended without error, seconds since the epoch.")
                        .Register(*registry_)),
      running_(prometheus::BuildGauge()
                   .Name("qos_task_running")
                   .Help("Firings of the task waiting for their outcome.")
                   .Register(*registry_)),
      sessions_(
          prometheus::BuildCounter()
              .Name("qos_netconf_sessions_total")
              .Help(
                  "NETCONF sessions opened, by switch and result: ok, dial_error (TCP, SSH, host key, "
                  "subsystem), hello_error.")
              .Register(*registry_)),
      rpc_duration_(
          prometheus::BuildHistogram()
              .Name("qos_netconf_rpc_duration_seconds")
              .Help("Time from sending a NETCONF rpc to its reply or failure, by operation.")
              .Register(*registry_)),
      changes_(prometheus::BuildCounter()
                   .Name("qos_switch_changes_total")
                   .Help("edit-config requests a switch accepted, by task and switch.")
                   .Register(*registry_)),
      refused_(prometheus::BuildCounter()
                   .Name("qos_plans_refused_total")
                   .Help("Switch steps refused before any write of them (change budget, rate "
                         "drop), by task.")
                   .Register(*registry_)),
      commits_(prometheus::BuildCounter()
                   .Name("qos_commits_total")
                   .Help("Switch steps' changes by how they ended: committed, rolled_back (a "
                         "confirmed commit undone), discarded (stopped before running changed), "
                         "failed (nothing to undo, or running's state unknown), by task.")
                   .Register(*registry_)),
      requests_(
          prometheus::BuildCounter()
              .Name("qos_http_requests_total")
              .Help(
                  "HTTP requests to the central server and the robot, by endpoint and result: ok, "
                  "send_error (no answer), answer_error (no envelope, or a non-zero code).")
              .Register(*registry_)),
      alerts_(
          prometheus::BuildCounter()
              .Name("qos_alerts_total")
              .Help(
                  "DingTalk alerts by result: sent, failed (robot messages, alerts and summaries), "
                  "skipped (no robot token or secret), merged (into a summary), throttled (refused "
                  "by the robot as sent too fast).")
              .Register(*registry_)),
      log_failures_(prometheus::BuildCounter()
                        .Name("qos_log_write_failures_total")
                        .Help("Log lines that could not be written, by logger.")
                        .Register(*registry_)),
      journal_failures_(prometheus::BuildCounter()
                            .Name("qos_journal_write_failures_total")
                            .Help("Change-journal lines that could not be written.")
                            .Register(*registry_)
                            .Add({})),
      process_(std::make_shared<ProcessCollector>()) {
  prometheus::BuildGauge()
      .Name("qos_build_info")
      .Help("The agent's version and the git revision it was built from; always 1.")
      .Register(*registry_)
      .Add({{"version", BuildVersion()}, {"revision", BuildRevision()}})
      .Set(1);
  for (const std::string& task : tasks_) {
    for (FiringResult r : kFiringResults)
      firings_.Add({{"task", task}, {"result", S(ResultLabel(r))}});
    running_.Add({{"task", task}});
  }
  for (AlertResult r : kAlertResults) alerts_.Add({{"result", S(ResultLabel(r))}});
}

// Defined here because the header only forward-declares Exposer, and unique_ptr needs the full
// type to delete it. exposer_ is declared last and so destroyed first, before the registry it
// serves.
Exporter::~Exporter() = default;

// tasks_ is const after construction, so this lookup needs no lock. A name outside the
// configuration shares the label "other".
std::string Exporter::TaskLabel(std::string_view task) const {
  return tasks_.contains(task) ? S(task) : S(kOther);
}

// Returns 0 while there is no listener. One address is configured, so the first port is the one
// wanted.
int Exporter::Port() const {
  if (!exposer_) return 0;
  auto ports = exposer_->GetListeningPorts();
  return ports.empty() ? 0 : ports.front();
}

// Must be paired with one FiringEnded for the same task, or the gauge drifts.
void Exporter::FiringStarted(std::string_view task) {
  running_.Add({{"task", TaskLabel(task)}}).Increment();
}

// The gauge drops for every result, skipped included, since the firing no longer waits. A kError
// after 2 s raises the error counter and is observed in the 2.5 bucket, but leaves the last
// success time as it was.
void Exporter::FiringEnded(std::string_view task, FiringResult result, double seconds) {
  const std::string t = TaskLabel(task);
  running_.Add({{"task", t}}).Decrement();
  firings_.Add({{"task", t}, {"result", S(ResultLabel(result))}}).Increment();
  // A skipped firing had no outcome, so its seconds would distort the histogram.
  if (result == FiringResult::kSkipped) return;
  // The boundaries matter only when the child is first created; later calls get the existing
  // histogram.
  duration_.Add({{"task", t}}, kFiringBuckets).Observe(seconds);
  if (result == FiringResult::kOk) last_success_.Add({{"task", t}}).Set(Now());
}

// switches_ is shared with SwitchChanged, so a host has the same label in both families and takes
// one of the 256 places, not two.
void Exporter::NetconfSession(std::string_view host, SessionResult result) {
  sessions_.Add({{"switch", switches_.Of(host)}, {"result", S(ResultLabel(result))}}).Increment();
}

void Exporter::NetconfRpc(std::string_view operation_xml, double seconds) {
  rpc_duration_.Add({{"operation", S(OperationLabel(operation_xml))}}, kRpcBuckets)
      .Observe(seconds);
}

void Exporter::SwitchChanged(std::string_view task, std::string_view host) {
  changes_.Add({{"task", TaskLabel(task)}, {"switch", switches_.Of(host)}}).Increment();
}

void Exporter::PlanRefused(std::string_view task) {
  refused_.Add({{"task", TaskLabel(task)}}).Increment();
}

void Exporter::Committed(std::string_view task, std::string_view result) {
  commits_.Add({{"task", TaskLabel(task)}, {"result", std::string(result)}}).Increment();
}

void Exporter::HttpRequest(std::string_view url, HttpResult result) {
  requests_.Add({{"endpoint", S(endpoints_.Of(url))}, {"result", S(ResultLabel(result))}})
      .Increment();
}

void Exporter::Alert(AlertResult result) {
  alerts_.Add({{"result", S(ResultLabel(result))}}).Increment();
}

void Exporter::JournalWriteFailed() { journal_failures_.Increment(); }

void Exporter::LogWriteFailed(std::string_view logger) {
  log_failures_.Add({{"logger", loggers_.Of(logger)}}).Increment();
}

Result<Exporter*> StartExporter(const ExporterOptions& options) {
  auto addr = ParseListenAddress(options.listen);
  if (!addr) return Fail(addr.error());
  if (auto done = ProbeBind(*addr); !done) return Fail(done.error());
  auto exporter = std::make_unique<Exporter>(options);
  try {
    exporter->exposer_ = std::make_unique<prometheus::Exposer>(ServerOptions(*addr));
  } catch (const std::exception& ex) {
    return Fail(Error(ex.what()));
  }
  exporter->exposer_->RegisterCollectable(exporter->registry_);
  exporter->exposer_->RegisterCollectable(exporter->process_);
  Exporter* installed = exporter.release();  // lives for the process
  Install(installed);
  return installed;
}

}  // namespace qos::metrics
