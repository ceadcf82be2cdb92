// The change journal: one JSON object per line for every write the agent
// performs or refuses, in a day file of its own beside the logs. An operator
// reads it afterwards to learn what changed on which switch, when, from what
// to what, and whether it held.
//
// Lines are appended and flushed to the disk (fdatasync) once per firing. A
// line that cannot be written is lost, as a log line is: standard error is
// told once per kind of failure ("journal write failed: …") and once when
// writing works again, and qos_journal_write_failures_total counts the lines.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace qos {

class Journal {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // path: the configured file ("../logs/changes.jsonl"); each day's lines go
  // to its name with the local date before the extension
  // ("../logs/changes_20250305.jsonl").
  explicit Journal(std::string path, Clock clock = nullptr);
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Appends the lines (each one JSON object, no newline) to today's file and
  // flushes them; all or none of one call end up in one file.
  Result<void> Append(const std::vector<std::string>& lines) EXCLUDES(mu_);

  // The day file for a local date "YYYYMMDD".
  std::string DayFile(const std::string& yyyymmdd) const;
  // The folder the day files go to, and whether a name in it is one of them.
  std::string Dir() const;
  bool IsDayFile(const std::string& name) const;

 private:
  // errnum: the failure's errno (EINVAL for a file that is not regular).
  Result<void> Write(const std::vector<std::string>& lines, int* errnum) REQUIRES(mu_);

  const std::string path_;
  const Clock clock_;
  Mutex mu_;
  int failed_errno_ GUARDED_BY(mu_) = 0;  // the failure told on standard error, 0: none
  size_t lost_ GUARDED_BY(mu_) = 0;       // lines lost since it was told
};

// The journal firings write to, or nullptr (journal.file empty, the default).
// Install once at start-up; it must live until the process ends.
Journal* ActiveJournal();
void InstallJournal(Journal* journal);

}  // namespace qos
