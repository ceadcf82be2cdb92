// Daily log files, one per logger name, rotated into gzip backups by size.
//
// Any thread may log through any logger; each logger serialises its own lines.
// Loggers are created once and never destroyed (they outlive every thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/strf.h"
#include "base/thread_annotations.h"
#include "log/line_text.h"

namespace qos {

enum class Level : int64_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

std::string_view levelTag(Level lv);

// Size at which a day's file is moved into a numbered .gz backup.
inline constexpr int64_t kMaxLogFileSize = 104857600;

// A line that cannot be written (a failed open, a failed or short write, a
// day file removed along with its directory) is lost, not queued; every later
// line tries again, so logging resumes by itself once the cause clears. Each
// logger tells standard error once per kind of failure (errno), not per line,
// and once more when writing works again.
class Logger {
 public:
  Logger(Level level, std::string logDir, std::string taskName);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <class... A>
  void Debugf(std::string_view f, const A&... a) {
    logf(Level::Debug, f, a...);
  }
  template <class... A>
  void Infof(std::string_view f, const A&... a) {
    logf(Level::Info, f, a...);
  }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) {
    logf(Level::Warn, f, a...);
  }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) {
    logf(Level::Error, f, a...);
  }

  // Control bytes in the values are escaped and a message over the line
  // bound is cut (see line_text.h); the format's own text is kept as written.
  template <class... A>
  void logf(Level lv, std::string_view format, const A&... args) {
    if (lv < level_) return;
    write(lv, FormatLogMessage(format, args...));
  }

  Level level() const { return level_; }
  const std::string& logDir() const { return logDir_; }
  const std::string& taskName() const { return taskName_; }

 private:
  struct IoFailure {
    int errnum;
    Error error;  // "write /path: No space left on device"
  };
  using IoResult = std::expected<void, IoFailure>;

  void write(Level lv, std::string message) EXCLUDES(fileMutex_);
  void writeStandardError(Level lv, const std::string& message) const;
  // The error that starts a failure episode (for the failure handler).
  Result<void> writeLine(Level lv, const std::string& message) REQUIRES(fileMutex_);
  // Sets stamp_ and day_ for the clock's current second.
  void stampNow() REQUIRES(fileMutex_);
  IoResult checkRotate() REQUIRES(fileMutex_);
  IoResult openDayFile(const std::string& path) REQUIRES(fileMutex_);
  IoResult writeAll(std::string_view data) REQUIRES(fileMutex_);
  // notice: what standard error is told when f is a new kind of failure.
  Result<void> noteFailure(const IoFailure& f, const std::string& notice) REQUIRES(fileMutex_);
  void noteSuccess() REQUIRES(fileMutex_);
  std::string getBackupFileName(const std::string& rawName) const;

  const Level level_;
  const std::string logDir_;
  const std::string taskName_;
  Mutex fileMutex_;
  int fd_ GUARDED_BY(fileMutex_) = -1;
  std::string path_ GUARDED_BY(fileMutex_);  // what fd_ was opened as
  std::string currentDay_ GUARDED_BY(fileMutex_);
  // The local time of stampSecond_ as the line stamp and as the file's day:
  // converted once a second, not once a line, while other threads wait.
  int64_t stampSecond_ GUARDED_BY(fileMutex_) = 0;
  char stamp_[32] GUARDED_BY(fileMutex_) = {};
  size_t stampLen_ GUARDED_BY(fileMutex_) = 0;
  char day_[16] GUARDED_BY(fileMutex_) = {};
  size_t dayLen_ GUARDED_BY(fileMutex_) = 0;
  // The line being written; kept between lines up to kKeptLineBuffer bytes.
  static constexpr size_t kKeptLineBuffer = 4096;
  std::string lineBuf_ GUARDED_BY(fileMutex_);
  // The last write to fd_ stopped inside a line: the next line starts with a
  // newline so it does not run on from the fragment.
  bool midLine_ GUARDED_BY(fileMutex_) = false;
  // The current failure episode: the errnos already told on standard error
  // (empty while lines are written) and the lines lost since it began.
  std::vector<int> failedErrnos_ GUARDED_BY(fileMutex_);
  int64_t linesLost_ GUARDED_BY(fileMutex_) = 0;
};

// Longest message a line may carry, in bytes (0 or less: the default,
// 1 MiB). Process-wide; set once the configuration is read.
void SetMaxLogLineBytes(int64_t bytes);
int64_t MaxLogLineBytes();

// From this call on, every logger (created before or after) writes its lines
// to standard error as "[time] [LEVEL] [name] message" and opens no file; for
// one-shot commands that must leave the log directory alone. Process-wide.
void SetLogToStandardError(bool on);

// Called with the logger's name and the error when a logger starts failing
// to write (once per episode: again only after a line was written since).
// Runs on the logging thread, outside every logger lock, so it may log; lines
// it writes to the failing logger are lost without calling it again. Must not
// block for long: it delays the line that failed. Pass nullptr to remove it.
using LogWriteFailureHandler = std::function<void(const std::string& logger, const Error& error)>;
void SetLogWriteFailureHandler(LogWriteFailureHandler handler);

// Writes a gzip copy of srcPath to dstPath (no name or time in the header).
Result<void> compressFile(const std::string& srcPath, const std::string& dstPath);

// The absolute form of "../logs", created with its parents (0755) when missing.
// The path comes back even when creating it failed.
std::pair<std::string, Result<void>> getLogDir();

// The process-wide logger "main". NewLogger builds one; InstallStd makes it
// the one Std() returns. Install before any other thread runs.
Logger* NewLogger(Level level);
void InstallStd(Logger* logger);
Logger& Std();

// The cached logger for a name, created on first request with Std()'s level.
// Get-or-create is atomic: one logger (and one open file) per name.
Logger& WithTask(const std::string& name);

// Process-level shorthand that logs through Std(). (No Errorf shorthand: that
// name is strf.h's error constructor, and an overload differing only in its
// result would make every call ambiguous; write Std().Errorf(...).)
template <class... A>
void Infof(std::string_view f, const A&... a) {
  Std().Infof(f, a...);
}

// Test seam: the wall clock the loggers read (nullptr restores the real one).
using WallClockFn = std::chrono::system_clock::time_point (*)();
void SetLogClockForTesting(WallClockFn fn);

}  // namespace qos
