// Runs a program as a child process in a given working directory, with its
// standard output and error captured to files. The child is ended (SIGKILL,
// by its PID) and reaped when the object goes away while it still runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_root.h"

namespace qos::testing {

class Subprocess {
 public:
  // Starts path with args (argv[0] is path) in cwd; throws when fork fails.
  Subprocess(const std::string& path, const std::vector<std::string>& args, const std::string& cwd);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  pid_t pid() const { return pid_; }
  void Signal(int signo) const;
  // Waits up to limit for the child to end; its wait status, or nullopt.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool Running();

  std::string Stdout() const { return ReadFile(out_.Sub("stdout")); }
  std::string Stderr() const { return ReadFile(out_.Sub("stderr")); }

  // True once the child has handlers installed for every given signal
  // (read from /proc/<pid>/status, SigCgt).
  bool Catches(std::initializer_list<int> signals) const;

 private:
  TempDir out_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// "exit 0", "exit 1", "signal 15": a wait status in words, for messages.
std::string DescribeStatus(std::optional<int> status);

// The exit code of a child that exited; for any other status (or none) a
// test failure naming it, and -1.
int ExitCode(std::optional<int> status);

}  // namespace qos::testing
