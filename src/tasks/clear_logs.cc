// The nightly job that deletes expired ".log" files under "../logs", and,
// with a change journal, its day files older than journal.keepDays.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "log/journal.h"
#include "log/logger.h"
#include "tasks/task_manager.h"

namespace qos {

namespace {

using std::chrono::system_clock;

constexpr const char* kClearLogsName = "Clear Logs";
// A spec of all zeros in its first three fields and stars after them gives one firing per day, at
// midnight.
constexpr const char* kClearLogsSpec = "0 0 0 * * *";
// Relative, so it is resolved against the working directory of the process, not the place of the
// executable.
constexpr const char* kLogDir = "../logs";
constexpr int kExpireDay = 10;

// The count strftime returns becomes the length of the string, so no terminator is searched for.
// 32 bytes hold the 19 characters of a text such as "2024-03-03 00:00:00".
std::string FormatLocal(system_clock::time_point tp) {
  std::time_t t = system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(tp));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
}

// The same clock time, `days` calendar days earlier in local time.
system_clock::time_point DaysBefore(system_clock::time_point now, int days) {
  // mktime knows whole seconds only, so the fraction is split off here and added back to the
  // result.
  auto whole = std::chrono::floor<std::chrono::seconds>(now);
  std::time_t t = system_clock::to_time_t(whole);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The day may fall to zero or below; mktime carries it into the month before. 3 March minus 10
  // gives day -7, which becomes 21 February in a year without a leap day.
  tm.tm_mday -= days;
  // Minus one lets mktime work out daylight saving for the target date. Keeping today's flag would
  // move the result by the offset whenever a clock change lies in between.
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm)) + (now - whole);
}

system_clock::time_point ModTime(const struct stat& st) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

Error SysError(const char* op, const std::string& path, int err) {
  return Error(Strf("%s %s: %s", op, path, std::strerror(err)));
}

// From the last "." of the last path element on, or "" without one.
std::string Extension(const std::string& path) {
  // The slash check keeps the dots of ".." out: "../logs/app" yields "". Only the last suffix
  // counts, so "app.log.1" yields ".1" and is not deleted.
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

struct Sweep {
  system_clock::time_point expire_time;
  int clear_count = 0;
  int err_count = 0;

  // Counts the failure and returns normally, so the caller's loop goes on with the next sibling
  // instead of ending the sweep.
  void WalkError(const std::string& path, const Error& err) {
    Std().Errorf("walk log dir failed: %s, err: %v", path, err);
    ++err_count;
  }

  // Visits path, then (for a directory) its entries in lexical order, without
  // following symbolic links below the root. The root is the configured
  // directory even when it is a link to the one that holds the logs, and it
  // must be a directory: anything else is a failure, not an empty sweep.
  void Walk(const std::string& path, bool root = false) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return WalkError(path, SysError("lstat", path, errno));
    if (root && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0)
      return WalkError(path, SysError("stat", path, errno));
    if (!root && !S_ISDIR(st.st_mode)) return VisitFile(path, st);

    DIR* dir = ::opendir(path.c_str());
    if (!dir) return WalkError(path, SysError("open", path, errno));
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* ent = ::readdir(dir)) {
      std::string name = ent->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
      errno = 0;
    }
    int read_err = errno;
    ::closedir(dir);
    if (read_err != 0) return WalkError(path, SysError("readdirent", path, read_err));
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) Walk(path + "/" + name);
  }

  void VisitFile(const std::string& path, const struct stat& st) {
    if (Extension(path) != ".log") return;
    system_clock::time_point mod = ModTime(st);
    // Strictly older only; a file modified exactly at the cutoff stays.
    if (!(mod < expire_time)) return;
    if (::unlink(path.c_str()) != 0) {
      Std().Errorf("clear expired log failed: %s, err: %v", path, SysError("remove", path, errno));
      ++err_count;
      return;
    }
    Std().Infof("clear expired log success: %s, mod time: %s", path, FormatLocal(mod));
    ++clear_count;
  }
};

// The journal's day files in its folder (not below it), by their names: the
// journal keeps its own span, and the logs' sweep never matches them.
void SweepJournal(const Journal& journal, system_clock::time_point expire_time, int keep_days) {
  const std::string dir = journal.Dir();
  int cleared = 0, failed = 0;
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* ent = ::readdir(d))
      if (journal.IsDayFile(ent->d_name)) names.emplace_back(ent->d_name);
    ::closedir(d);
  } else {
    Std().Errorf("walk journal dir failed: %s, err: %v", dir, SysError("open", dir, errno));
    ++failed;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(ModTime(st) < expire_time))
      continue;
    if (::unlink(path.c_str()) != 0) {
      Std().Errorf("clear expired journal failed: %s, err: %v", path,
                   SysError("remove", path, errno));
      ++failed;
      continue;
    }
    Std().Infof("clear expired journal success: %s, mod time: %s", path, FormatLocal(ModTime(st)));
    ++cleared;
  }
  Std().Infof(
      "clear expired journal finish, dir: %s, keep days: %d, clear count: %d, fail count: %d", dir,
      keep_days, cleared, failed);
}

}  // namespace

// The callback holds a bare this, so the manager must outlive every firing.
Result<void> TaskManager::StartClearLogs() {
  return StartScheduler(kClearLogsName, kClearLogsSpec, [this] { ExecuteClearLogs(); });
}

void TaskManager::ExecuteClearLogs() {
  if (ctx_.done()) return;
  system_clock::time_point now = clear_logs_clock_ ? clear_logs_clock_() : system_clock::now();
  Sweep sweep;
  sweep.expire_time = DaysBefore(now, kExpireDay);
  Std().Infof("start clear expired logs, dir: %s, expire days: %d, expire time: %s", kLogDir,
              kExpireDay, FormatLocal(sweep.expire_time));
  sweep.Walk(kLogDir, /*root=*/true);
  Std().Infof("executeClearLogs task finish success, clear count: %d, fail count: %d",
              sweep.clear_count, sweep.err_count);
  if (const Journal* journal = ActiveJournal()) {
    const int keep = static_cast<int>(PositiveOr(cfg_.journal.keep_days, kDefaultJournalKeepDays));
    SweepJournal(*journal, DaysBefore(now, keep), keep);
  }
}

}  // namespace qos
