#include "tasks/agent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "alert/log_failure_alert.h"
#include "base/allocator.h"
#include "base/strf.h"
#include "config/config.h"
#include "http/client.h"
#include "log/logger.h"

namespace qos {

namespace {

constexpr const char* kConfigPath = "../conf/default.yaml";

int g_signalPipe[2] = {-1, -1};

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

Result<std::string> ReadFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error(strf("open %s: %s", path, std::strerror(errno))));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(Error(strf("read %s: %s", path, std::strerror(err))));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Runs on whichever thread the kernel picks; it only wakes the main thread.
extern "C" void OnStopSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &b, 1);
  errno = saved;
}

// From here on SIGINT and SIGTERM only queue a wake-up; the first one read
// starts the stop, later ones find nobody reading and change nothing.
bool SubscribeStopSignals() {
  if (::pipe2(g_signalPipe, O_CLOEXEC) != 0) return false;
  ::fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa{};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0;
}

int WaitStopSignal() {
  unsigned char b = 0;
  for (;;) {
    ssize_t n = ::read(g_signalPipe[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return SIGTERM;  // the pipe broke: stop as if asked to
  }
}

const char* SignalName(int signo) { return signo == SIGINT ? "interrupt" : "terminated"; }

}  // namespace

void RunAgent(TaskBodies bodies) {
  // A peer that closes a socket must fail the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  ReturnFreedMemoryToTheSystem();

  auto text = ReadFile(kConfigPath);
  if (!text) Fatal(strf("读取 default.yaml 失败: %v", text.error()));
  auto decoded = DecodeConfig(*text);
  if (!decoded) Fatal(strf("解析 YAML 失败: %v", decoded.error()));

  // Shared with task bodies that may outlive the stop: never destroyed.
  const Config* cfg = new Config(std::move(*decoded));
  SetMaxLogLineBytes(PositiveOr(cfg->Log.MaxLineBytes, kDefaultMaxLogLineBytes));
  InstallStd(NewLogger(Level::Info));
  SetLogWriteFailureHandler(LogWriteFailureAlert(*cfg));
  // caFile, when set, verifies the central server's certificate; other peers
  // (the robot) keep the system's CAs.
  ConfigureHttpClient({.CaFile = cfg->SwitchQosServer_.CaFile,
                       .CaFileFor = cfg->SwitchQosServer_.Url,
                       .MaxAnswerBytes = PositiveOr(cfg->SwitchQosServer_.MaxAnswerBytes, kDefaultMaxAnswerBytes)});

  if (cfg->NetConfUserConfig_.UserName.empty() || cfg->NetConfUserConfig_.Password.empty()) {
    Std().Errorf("config yaml has no NetConfUserConfig");
    Exit(0);
  }

  auto* manager = new TaskManager(Context::Background(), *cfg, std::move(bodies));
  if (MaybeError err = manager->StartTasks()) {
    Std().Errorf("Failed to start tasks:  %v", *err);
    Exit(1);
  }

  if (!SubscribeStopSignals()) {
    Std().Errorf("Failed to subscribe to stop signals: %s", std::strerror(errno));
    Exit(1);
  }
  int signo = WaitStopSignal();
  Std().Infof("Received signal:  %v, shutting down...", SignalName(signo));
  manager->Stop();
  Std().Infof("Application exited");
  Exit(0);
}

}  // namespace qos
