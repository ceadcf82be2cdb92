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

enum class Level : int64_t { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

std::string_view LevelTag(Level lv);

int64_t MaxLogLineBytes();  // below

// Size at which a day's file is moved into a numbered .gz backup.
inline constexpr int64_t kMaxLogFileSize = 104857600;

// A line that cannot be written (a failed open, a failed or short write, a
// day file removed along with its directory) is lost, not queued; every later
// line tries again, so logging resumes by itself once the cause clears. Each
// logger tells standard error once per kind of failure (errno), not per line,
// and once more when writing works again.
class Logger {
 public:
  Logger(Level level, std::string log_dir, std::string task_name);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <class... A>
  void Debugf(std::string_view f, const A&... a) {
    Logf(Level::kDebug, f, a...);
  }
  template <class... A>
  void Infof(std::string_view f, const A&... a) {
    Logf(Level::kInfo, f, a...);
  }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) {
    Logf(Level::kWarn, f, a...);
  }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) {
    Logf(Level::kError, f, a...);
  }

  // Control bytes in the values are escaped and a message over the line
  // bound is cut (see line_text.h); the format's own text is kept as written.
  template <class... A>
  void Logf(Level lv, std::string_view format, const A&... args) {
    if (lv < level_) return;
    Write(lv, FormatBoundedLogMessage(static_cast<size_t>(MaxLogLineBytes()), format, args...));
  }

  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  Level level() const { return level_; }
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  const std::string& log_dir() const { return log_dir_; }
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  const std::string& task_name() const { return task_name_; }

 private:
  struct IoFailure {
    int errnum;
    Error error;  // "write /path: No space left on device"
  };
  using IoResult = std::expected<void, IoFailure>;

  void Write(Level lv, std::string message) EXCLUDES(file_mutex_);
  void WriteStandardError(Level lv, const std::string& message) const;
  // The error that starts a failure episode (for the failure handler).
  Result<void> WriteLine(Level lv, const std::string& message) REQUIRES(file_mutex_);
  // Sets stamp_ and day_ for the clock's current second.
  void StampNow() REQUIRES(file_mutex_);
  IoResult CheckRotate() REQUIRES(file_mutex_);
  IoResult OpenDayFile(const std::string& path) REQUIRES(file_mutex_);
  IoResult WriteAll(std::string_view data) REQUIRES(file_mutex_);
  // notice: what standard error is told when f is a new kind of failure.
  Result<void> NoteFailure(const IoFailure& f, const std::string& notice) REQUIRES(file_mutex_);
  void NoteSuccess() REQUIRES(file_mutex_);
  std::string GetBackupFileName(const std::string& raw_name) const;

  const Level level_;
  const std::string log_dir_;
  const std::string task_name_;
  Mutex file_mutex_;
  int fd_ GUARDED_BY(file_mutex_) = -1;
  std::string path_ GUARDED_BY(file_mutex_);  // what fd_ was opened as
  std::string current_day_ GUARDED_BY(file_mutex_);
  // The local time of stampSecond_ as the line stamp and as the file's day:
  // converted once a second, not once a line, while other threads wait.
  int64_t stamp_second_ GUARDED_BY(file_mutex_) = 0;
  char stamp_[32] GUARDED_BY(file_mutex_) = {};
  size_t stamp_len_ GUARDED_BY(file_mutex_) = 0;
  char day_[16] GUARDED_BY(file_mutex_) = {};
  size_t day_len_ GUARDED_BY(file_mutex_) = 0;
  // The line being written; kept between lines up to kKeptLineBuffer bytes.
  static constexpr size_t kKeptLineBuffer = 4096;
  std::string line_buf_ GUARDED_BY(file_mutex_);
  // The last write to fd_ stopped inside a line: the next line starts with a
  // newline so it does not run on from the fragment.
  bool mid_line_ GUARDED_BY(file_mutex_) = false;
  // The current failure episode: the errnos already told on standard error
  // (empty while lines are written) and the lines lost since it began.
  std::vector<int> failed_errnos_ GUARDED_BY(file_mutex_);
  int64_t lines_lost_ GUARDED_BY(file_mutex_) = 0;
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
Result<void> CompressFile(const std::string& src_path, const std::string& dst_path);

// The absolute form of "../logs", created with its parents (0755) when missing.
// The path comes back even when creating it failed.
std::pair<std::string, Result<void>> GetLogDir();

// The process-wide logger "main". NewLogger builds one; InstallStd makes it
// the one Std() returns. Install before any other thread runs.
Logger* NewLogger(Level level);
void InstallStd(Logger* logger);
Logger& Std();

// The cached logger for a name, created on first request with Std()'s level.
// Get-or-create is atomic: one logger (and one open file) per name.
Logger& WithTask(const std::string& name);

// Process-level shorthand that logs through Std() at INFO; other levels are
// written Std().Warnf(...).
template <class... A>
void Infof(std::string_view f, const A&... a) {
  Std().Infof(f, a...);
}

// Test seam: the wall clock the loggers read (nullptr restores the real one).
using WallClockFn = std::chrono::system_clock::time_point (*)();
void SetLogClockForTesting(WallClockFn fn);

}  // namespace qos
