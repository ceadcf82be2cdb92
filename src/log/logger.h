// Daily log files, one per logger name, rotated into gzip backups by size.
//
// Any thread may log through any logger; each logger serialises its own lines.
// Loggers are created once and never destroyed (they outlive every thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/strf.h"
#include "base/thread_annotations.h"

namespace qos {

enum class Level : int64_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

std::string_view levelTag(Level lv);

// Size at which a day's file is moved into a numbered .gz backup.
inline constexpr int64_t kMaxLogFileSize = 104857600;

class Logger {
 public:
  Logger(Level level, std::string logDir, std::string taskName);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <class... A>
  void Debugf(std::string_view f, const A&... a) { logf(Level::Debug, f, a...); }
  template <class... A>
  void Infof(std::string_view f, const A&... a) { logf(Level::Info, f, a...); }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) { logf(Level::Warn, f, a...); }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) { logf(Level::Error, f, a...); }

  template <class... A>
  void logf(Level lv, std::string_view format, const A&... args) {
    if (lv < level_) return;
    write(lv, strf(format, args...));
  }

  Level level() const { return level_; }
  const std::string& logDir() const { return logDir_; }
  const std::string& taskName() const { return taskName_; }

 private:
  void write(Level lv, const std::string& message) EXCLUDES(fileMutex_);
  Result<void> checkRotate() REQUIRES(fileMutex_);
  std::string getBackupFileName(const std::string& rawName) const;

  const Level level_;
  const std::string logDir_;
  const std::string taskName_;
  Mutex fileMutex_;
  int fd_ GUARDED_BY(fileMutex_) = -1;
  std::string currentDay_ GUARDED_BY(fileMutex_);
};

// Writes a gzip copy of srcPath to dstPath (no name or time in the header).
Result<void> compressFile(const std::string& srcPath, const std::string& dstPath);

// The absolute form of "../logs", created with its parents (0755) when missing.
// The path comes back even when creating it failed.
std::pair<std::string, MaybeError> getLogDir();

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
void Infof(std::string_view f, const A&... a) { Std().Infof(f, a...); }

// Test seam: the wall clock the loggers read (nullptr restores the real one).
using WallClockFn = std::chrono::system_clock::time_point (*)();
void SetLogClockForTesting(WallClockFn fn);

}  // namespace qos
