#include "tasks/agent.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "alert/log_failure_alert.h"
#include "api/records.h"
#include "base/allocator.h"
#include "base/read_file.h"
#include "base/strf.h"
#include "config/config.h"
#include "http/client.h"
#include "log/journal.h"
#include "log/logger.h"
#include "metrics/exporter.h"
#include "supervise/notify.h"

namespace qos {

namespace {

constexpr const char* kConfigPath = "../conf/default.yaml";

int g_signal_pipe[2] = {-1, -1};

[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// A start-up failure before the logger exists: "YYYY/MM/DD hh:mm:ss message".
[[noreturn]] void Fatal(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, message.c_str());
  Exit(1);
}

// Runs on whichever thread the kernel picks; it only wakes the main thread.
extern "C" void OnStopSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

// From here on SIGINT and SIGTERM only queue a wake-up; the first one read
// starts the stop, later ones find nobody reading and change nothing.
bool SubscribeStopSignals() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return false;
  ::fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa{};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0;
}

int WaitStopSignal() {
  unsigned char b = 0;
  for (;;) {
    ssize_t n = ::read(g_signal_pipe[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return SIGTERM;  // the pipe broke: stop as if asked to
  }
}

const char* SignalName(int signo) { return signo == SIGINT ? "interrupt" : "terminated"; }

// metrics.listen set: serves /metrics from here on, or ends the start-up.
void StartMetrics(const Config& cfg) {
  if (cfg.metrics.listen.empty()) return;
  metrics::ExporterOptions opts;
  opts.listen = cfg.metrics.listen;
  for (const Task& t : cfg.cron_task)
    if (t.enable) opts.tasks.push_back(t.task_name);
  opts.central_url = cfg.switch_qos_server.url;
  for (const TaskKind& kind : TaskKinds())
    for (const char* path : kind.central_paths)
      if (std::find(opts.central_paths.begin(), opts.central_paths.end(), path) ==
          opts.central_paths.end())
        opts.central_paths.emplace_back(path);
  opts.robot_url = cfg.ding_talk.webhook_url;
  auto exporter = metrics::StartExporter(opts);
  if (!exporter) {
    Std().Errorf("Failed to start metrics listener on %s: %v", cfg.metrics.listen,
                 exporter.error());
    Exit(1);
  }
  const std::string host = cfg.metrics.listen.substr(0, cfg.metrics.listen.rfind(':'));
  Std().Infof("Serving metrics on http://%s:%d/metrics", host, (*exporter)->Port());
}

}  // namespace

Result<Config> LoadAgentConfig() {
  auto text = ReadWholeFile(kConfigPath);
  if (!text) return Fail(MakeError("读取 default.yaml 失败: %w", text.error()));
  auto decoded = DecodeConfig(*text);
  if (!decoded) return Fail(MakeError("解析 YAML 失败: %w", decoded.error()));
  return std::move(*decoded);
}

namespace {

// The start-up every command that acts shares: the configuration, the main
// logger, the HTTP client. The Config is shared with task bodies that may
// outlive the stop: never destroyed.
const Config& StartUp() {
  // A peer that closes a socket must fail the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  ReturnFreedMemoryToTheSystem();

  auto decoded = LoadAgentConfig();
  if (!decoded) Fatal(decoded.error().text());
  if (auto in_range = CheckRanges(*decoded); !in_range) Fatal(in_range.error().text());
  const Config* cfg = new Config(std::move(*decoded));
  SetMaxLogLineBytes(PositiveOr(cfg->log.max_line_bytes, kDefaultMaxLogLineBytes));
  InstallStd(NewLogger(Level::kInfo));
  SetLogWriteFailureHandler(LogWriteFailureAlert(*cfg));
  if (!cfg->journal.file.empty()) InstallJournal(new Journal(cfg->journal.file));
  // caFile, when set, verifies the central server's certificate; other peers
  // (the robot) keep the system's CAs.
  ConfigureHttpClient({.ca_file = cfg->switch_qos_server.ca_file,
                       .ca_file_for = cfg->switch_qos_server.url,
                       .max_answer_bytes = PositiveOr(cfg->switch_qos_server.max_answer_bytes,
                                                      kDefaultMaxAnswerBytes)});
  return *cfg;
}

bool HasCredentials(const Config& cfg) {
  if (!cfg.netconf_user_config.user_name.empty() && !cfg.netconf_user_config.password.empty())
    return true;
  Std().Errorf("config yaml has no NetConfUserConfig");
  return false;
}

}  // namespace

void RunAgent(FiringBody body) {
  const Config* cfg = &StartUp();
  if (!HasCredentials(*cfg)) Exit(0);

  StartMetrics(*cfg);
  auto* manager = new TaskManager(Context::Background(), *cfg, std::move(body));
  if (auto done = manager->StartTasks(); !done) {
    Std().Errorf("Failed to start tasks:  %v", done.error());
    Exit(1);
  }

  if (!SubscribeStopSignals()) {
    Std().Errorf("Failed to subscribe to stop signals: %s", std::strerror(errno));
    Exit(1);
  }
  supervise::NotifyReady();
  int signo = WaitStopSignal();
  supervise::NotifyStopping();
  Std().Infof("Received signal:  %v, shutting down...", SignalName(signo));
  manager->Stop();
  Std().Infof("Application exited");
  Exit(0);
}

void RunTaskOnce(FiringBody body, const TaskKind& kind, bool force) {
  const Config& cfg = StartUp();
  if (!HasCredentials(cfg)) Exit(1);

  // The first entry of the task gives its time-out and delay; without one
  // the defaults apply, as they do for an entry that sets neither.
  Task entry{.enable = true, .task_name = kind.name};
  for (const Task& t : cfg.cron_task) {
    if (t.task_name == kind.name) {
      entry = t;
      break;
    }
  }

  Context app = Context::WithCancel(Context::Background());
  auto* manager = new TaskManager(app, cfg, std::move(body));
  // A stop signal ends the firing as it ends the daemon's.
  if (SubscribeStopSignals()) {
    std::thread([app] {
      int signo = WaitStopSignal();
      Std().Infof("Received signal:  %v, shutting down...", SignalName(signo));
      app.Cancel();
    }).detach();
  }
  if (force)
    Std().Warnf("run %s --force: the change budget and the rate-drop limit are off for this firing",
                kind.name);
  const FiringEnd end = manager->RunFiring(kind, entry, force);
  if (end.outcome == FiringOutcome::kOk) Exit(0);
  std::string how;
  if (end.outcome == FiringOutcome::kTimedOut)
    how = "timed out, force stopped (see the main log)";
  else if (end.outcome == FiringOutcome::kCancelled)
    how = "cancelled";
  else if (end.body_error)
    how = "finished with error (see the main log)";
  else
    how = Strf("finished with %d %s (see the %s log)", end.troubles,
               end.troubles == 1 ? "failure" : "failures", kind.log_name);
  std::fprintf(stderr, "run %s: %s\n", kind.name, how.c_str());
  Exit(1);
}

}  // namespace qos
