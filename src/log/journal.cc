/*
 * Appends batches of lines to a file chosen by the local date and reports success only once the
 * batch is flushed. Append holds the lock while Write opens the day's file, checks it, writes,
 * flushes and closes it, so no descriptor outlives a call and a new day needs no rollover step.
 * Append then turns the outcome into a loss count and messages on standard error. DayFile and
 * IsDayFile split the configured path the same way, so a name built by one is recognised by the
 * other.
 */
#include "log/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/metrics_hooks.h"

namespace qos {
namespace {

std::atomic<Journal*> g_journal{nullptr};

std::string LocalDate(std::chrono::system_clock::time_point tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

// "dir/changes.jsonl" → ("dir/changes", ".jsonl"); no extension: ("dir/changes", "").
std::pair<std::string, std::string> StemAndExtension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // The dot must lie in the last path component and not begin it: "../logs/changes" and
  // "logs/.changes" both come back whole, with an empty extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1))
    return {path, ""};
  return {path.substr(0, dot), path.substr(dot)};
}

}  // namespace

Journal* ActiveJournal() { return g_journal.load(std::memory_order_acquire); }
void InstallJournal(Journal* journal) { g_journal.store(journal, std::memory_order_release); }

Journal::Journal(std::string path, Clock clock)
    : path_(std::move(path)), clock_(std::move(clock)) {}

std::string Journal::DayFile(const std::string& yyyymmdd) const {
  auto [stem, ext] = StemAndExtension(path_);
  return stem + "_" + yyyymmdd + ext;
}

std::string Journal::Dir() const {
  // For "/changes.jsonl" the slash is at 0, so one character is kept and the result is "/" rather
  // than an empty string.
  const size_t slash = path_.rfind('/');
  return slash == std::string::npos ? "." : path_.substr(0, slash == 0 ? 1 : slash);
}

bool Journal::IsDayFile(const std::string& name) const {
  auto [stem, ext] = StemAndExtension(path_);
  const size_t slash = stem.rfind('/');
  const std::string base = slash == std::string::npos ? stem : stem.substr(slash + 1);
  const std::string prefix = base + "_";
  // The exact length pins the date's position: for "changes.jsonl" it is 8 + 8 + 6 = 22
  // characters.
  if (name.size() != prefix.size() + 8 + ext.size() || !name.starts_with(prefix) ||
      !name.ends_with(ext))
    return false;
  for (size_t i = prefix.size(); i < prefix.size() + 8; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

Result<void> Journal::Append(const std::vector<std::string>& lines) {
  if (lines.empty()) return Ok();
  MutexLock lk(mu_);
  int e = 0;
  Result<void> written = Write(lines, &e);
  if (!written) {
    lost_ += lines.size();
    for (size_t i = 0; i < lines.size(); ++i) metrics::CountJournalWriteFailure();
    // Repeats of one errno stay quiet while a different one is reported; lost_ keeps adding up
    // across both until a write succeeds.
    if (failed_errno_ != e) {
      failed_errno_ = e;
      std::fprintf(stderr, "journal write failed: %s\n", written.error().text().c_str());
    }
    return written;
  }
  if (failed_errno_ != 0) {
    std::fprintf(stderr, "journal writing resumed; lines lost: %zu\n", lost_);
    failed_errno_ = 0;
    lost_ = 0;
  }
  return Ok();
}

Result<void> Journal::Write(const std::vector<std::string>& lines, int* errnum) {
  const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  const std::string file = DayFile(LocalDate(now));
  // Never through a link, never waiting on a FIFO: only a regular file is kept.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                  0640);
  if (fd < 0) {
    *errnum = errno;
    return Fail(Error("open " + file + ": " + std::strerror(*errnum)));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *errnum = EINVAL;
    return Fail(Error("open " + file + ": not a regular file"));
  }
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text.push_back('\n');
  }
  // A short write leaves a part line; the next append starts a new line.
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first because the newline write below can change errno; a return of zero sets no
      // errno, so EIO is used.
      const int e = n < 0 ? errno : EIO;
      if (done > 0) {
        [[maybe_unused]] ssize_t nl = ::write(fd, "\n", 1);
      }
      ::close(fd);
      *errnum = e;
      return Fail(Error("write " + file + ": " + std::strerror(e)));
    }
    done += static_cast<size_t>(n);
  }
  // The batch counts as lost if this fails, even though its bytes were already written.
  if (::fdatasync(fd) != 0) {
    *errnum = errno;
    ::close(fd);
    return Fail(Error("fdatasync " + file + ": " + std::strerror(*errnum)));
  }
  ::close(fd);
  return Ok();
}

}  // namespace qos
