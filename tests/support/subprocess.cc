/*
 * Runs a program in a forked child, with its output going to files under out_, and keeps track of
 * how it ends. Wait reaps the child and stores the raw wait status in status_; Running is a Wait
 * without delay, so it can reap too. Once status_ is set, Signal and the destructor leave the pid
 * alone, because the kernel may have given it to another process.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace qos::testing {

Subprocess::Subprocess(const std::string& path, const std::vector<std::string>& args,
                       const std::string& cwd) {
  // All strings are built before the fork, as allocating in the child is not async-signal-safe.
  // cargv points into argv, which must not change from here on.
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::string out_path = out_.Sub("stdout"), err_path = out_.Sub("stderr");

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Child: only async-signal-safe calls until exec.
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(cwd.c_str()) != 0)
      _exit(127);
    // The test runner may block or ignore signals; the child starts clean.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::execv(path.c_str(), cargv.data());
    // Reached only when execv fails; the parent sees exit code 127. _exit skips the exit handlers
    // and stdio buffers copied from the parent.
    _exit(127);
  }
}

Subprocess::~Subprocess() {
  // A child not yet reaped is killed and waited for, so it leaves no zombie.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void Subprocess::Signal(int signo) const {
  if (pid_ > 0 && !status_) ::kill(pid_, signo);
}

std::optional<int> Subprocess::Wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int st = 0;
    // The clock is read after this, so even a zero limit asks once.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

bool Subprocess::Running() { return !Wait(std::chrono::milliseconds(0)); }

bool Subprocess::Catches(std::initializer_list<int> signals) const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("SigCgt:")) continue;
    // The mask is hexadecimal, with signal s at bit s - 1: SIGTERM, 15, is 0x4000. One missing
    // signal makes the answer false.
    uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
    for (int s : signals)
      if (!(mask & (uint64_t{1} << (s - 1)))) return false;
    return true;
  }
  return false;
}

std::string DescribeStatus(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

int ExitCode(std::optional<int> status) {
  // EXPECT marks the test as failed but lets it go on, so a value is still needed: -1, which no
  // real exit code equals.
  EXPECT_TRUE(status && WIFEXITED(*status)) << DescribeStatus(status);
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

}  // namespace qos::testing
