// Temporary directories and agent roots for tests.
//
//   AgentRoot root;                       // <tmp>/bin and <tmp>/conf, no logs/
//   root.WriteConfig("netconfUserConfig: ...");
//   ScopedChdir cd(root.Bin());           // the agent's working directory
//   ... root.MainLog() reads <tmp>/logs/main_*.log
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qos::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  const std::string& path() const { return path_; }
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes text to path, creating parent directories.
void WriteFile(const std::string& path, const std::string& text);
// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);
// Sets a file's modification (and access) time.
void SetModTime(const std::string& path, std::chrono::system_clock::time_point t);
bool Exists(const std::string& path);
// Concatenation of every <dir>/<prefix>_*.log, oldest name first.
std::string ReadLogs(const std::string& dir, const std::string& prefix);
// A fresh temporary directory (the caller removes it) that the process's main
// logger now writes to, its file already open so that a later descriptor
// count does not see it appear.
std::string InstallMainLogInTempDir();

// The layout the agent expects: its working directory bin/, conf/default.yaml
// beside it, and logs/ created by the agent itself.
class AgentRoot {
 public:
  AgentRoot();
  std::string Root() const { return dir_.path(); }
  std::string Bin() const { return dir_.Sub("bin"); }
  std::string Logs() const { return dir_.Sub("logs"); }
  std::string ConfigPath() const { return dir_.Sub("conf/default.yaml"); }
  void WriteConfig(const std::string& yaml) const { WriteFile(ConfigPath(), yaml); }
  // Concatenation of every logs/<prefix>_*.log, oldest name first.
  std::string Log(const std::string& prefix) const;
  std::string MainLog() const { return Log("main"); }

 private:
  TempDir dir_;
};

// Changes the working directory for its lifetime (process-wide).
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();

 private:
  std::string old_;
};

// Polls pred every 20 ms until it holds or the limit passes; returns pred().
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

// The messages of log lines ("[date time] [LEVEL] message"), with the level,
// e.g. "INFO TaskManager stopped", in file order.
std::vector<std::string> LogMessages(const std::string& log_text);

}  // namespace qos::testing
