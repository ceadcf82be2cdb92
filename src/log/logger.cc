#include "log/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>

#include "base/metrics_hooks.h"
#include "config/config.h"

namespace qos {

namespace {

// Null means the system clock; Now() reads it on each call.
std::atomic<WallClockFn> g_clock{nullptr};
std::atomic<int64_t> g_max_line_bytes{kDefaultMaxLogLineBytes};
Logger* g_std = nullptr;
std::atomic<bool> g_to_stderr{false};

// Never destroyed: a detached thread may log while the process exits.
struct FailureHook {
  Mutex mu;
  std::shared_ptr<const LogWriteFailureHandler> handler GUARDED_BY(mu);
};

FailureHook& Hook() {
  static FailureHook* hook = new FailureHook;
  return *hook;
}

// The handler is copied under the lock and called outside it, so it may itself install another
// handler, and the shared_ptr keeps it alive if it is replaced while running.
void NotifyWriteFailure(const std::string& logger, const Error& error) {
  std::shared_ptr<const LogWriteFailureHandler> handler;
  {
    FailureHook& hook = Hook();
    MutexLock lk(hook.mu);
    handler = hook.handler;
  }
  if (handler && *handler) (*handler)(logger, error);
}

std::chrono::system_clock::time_point Now() {
  WallClockFn f = g_clock.load(std::memory_order_relaxed);
  return f ? f() : std::chrono::system_clock::now();
}

std::tm LocalTm(std::chrono::system_clock::time_point tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// strftime returns 0 when the result does not fit in buf, which gives an empty string here.
std::string FormatTm(const std::tm& tm, const char* pattern) {
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

// Takes the error number as an argument so that callers can save errno before another call changes
// it.
Error ErrnoError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// A day file that is not a regular file is a kind of failure of its own; no
// errno is negative.
constexpr int kNotRegularFile = -1;

bool IsNonRegular(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// Without following a link (the file would be written wherever it points)
// and without blocking (opening a FIFO for writing waits for a reader).
// O_NONBLOCK does not change writes to a regular file, the only kind kept.
Result<int> OpenAppend(const std::string& path, int* errnum) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                  0644);
  if (fd < 0) {
    const int e = errno;
    // A link (ELOOP) or a FIFO or socket without a reader (ENXIO).
    if ((e == ELOOP || e == ENXIO) && IsNonRegular(path)) {
      *errnum = kNotRegularFile;
      return Fail(Error("open " + path + ": not a regular file"));
    }
    *errnum = e;
    return Fail(ErrnoError("open", path, e));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    *errnum = errno;
    ::close(fd);
    return Fail(ErrnoError("stat", path, *errnum));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    *errnum = kNotRegularFile;
    return Fail(Error("open " + path + ": not a regular file"));
  }
  return fd;
}

}  // namespace

std::string_view LevelTag(Level lv) {
  switch (lv) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "UNKNOWN";
}

Logger::Logger(Level level, std::string log_dir, std::string task_name)
    : level_(level), log_dir_(std::move(log_dir)), task_name_(std::move(task_name)) {}

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
}

// lv is not compared with level_ here. The size bound covers the message alone; stamp, tag and
// newline come on top. Lines sent to stderr bypass the file, its mutex and the loss counting.
void Logger::Write(Level lv, std::string message) {
  CutMessage(message, static_cast<size_t>(MaxLogLineBytes()));
  if (g_to_stderr.load(std::memory_order_relaxed)) return WriteStandardError(lv, message);
  Result<void> written;
  {
    MutexLock lk(file_mutex_);
    written = WriteLine(lv, message);
  }
  // Outside the lock: the handler may log, even to this logger.
  if (!written) NotifyWriteFailure(task_name_, written.error());
}

void Logger::WriteStandardError(Level lv, const std::string& message) const {
  const std::string line =
      Strf("[%s] [%s] [%s] %s\n", FormatTm(LocalTm(Now()), "%Y-%m-%d %H:%M:%S"), LevelTag(lv),
           task_name_, message);
  std::fwrite(line.data(), 1, line.size(), stderr);  // one call: lines of threads never mix
}

// Runs with file_mutex_ held, which guards the descriptor, the stamp cache and the line buffer. An
// Ok result does not prove the line was written: NoteFailure returns an error only for the first
// loss of a streak.
Result<void> Logger::WriteLine(Level lv, const std::string& message) {
  StampNow();
  if (auto r = CheckRotate(); !r)
    return NoteFailure(r.error(), Strf("日志切割失败: %v\n", r.error().error));
  // One buffer for every line: no allocation while other threads wait.
  std::string& line = line_buf_;
  line.clear();
  // An earlier write stopped partway through its line, so a newline closes that fragment first.
  // This must come after CheckRotate, which clears the flag when it opens a file.
  if (mid_line_) line += '\n';
  line += '[';
  line.append(stamp_, stamp_len_);
  line += "] [";
  line += LevelTag(lv);
  line += "] ";
  line += message;
  line += '\n';
  if (auto r = WriteAll(line); !r)
    return NoteFailure(r.error(),
                       Strf("log write failed for %s: %v\n", task_name_, r.error().error));
  NoteSuccess();
  // clear() keeps the capacity, so swapping with an empty string is what gives the memory back.
  if (line.capacity() > kKeptLineBuffer) std::string().swap(line);  // a huge line's buffer goes
  return Ok();
}

// Formats at most once per second of the clock. The length test covers the first call, when
// stamp_second_ holds no formatted time yet. Stamp and day come from the same tm, so a line's date
// matches the file it goes to.
void Logger::StampNow() {
  const std::time_t t = std::chrono::system_clock::to_time_t(Now());
  if (t == stamp_second_ && stamp_len_ > 0) return;
  std::tm tm{};
  localtime_r(&t, &tm);
  stamp_len_ = std::strftime(stamp_, sizeof stamp_, "%Y-%m-%d %H:%M:%S", &tm);
  day_len_ = std::strftime(day_, sizeof day_, "%Y%m%d", &tm);
  stamp_second_ = t;
}

// Continues after short writes: if 60 of 100 bytes are taken, the next call offers the remaining
// 40. If that one fails, mid_line_ is set and the next line starts with a newline.
Logger::IoResult Logger::WriteAll(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing without an error would loop for ever.
      const int e = n < 0 ? errno : EIO;
      // With nothing written by this call, an older dangling fragment is still there, so the flag
      // keeps its value.
      mid_line_ = mid_line_ || done > 0;
      return std::unexpected(IoFailure{e, ErrnoError("write", path_, e)});
    }
    done += static_cast<size_t>(n);
    mid_line_ = false;  // whatever was dangling now ends in this line's text
  }
  mid_line_ = false;
  return {};
}

// Each distinct errno is printed once per streak, and only the first failure is returned for the
// handler. Three lines lost to a full disk and one to an I/O error give two notices, one handler
// call and a count of 4.
Result<void> Logger::NoteFailure(const IoFailure& f, const std::string& notice) {
  ++lines_lost_;
  metrics::CountLogWriteFailure(task_name_);
  const bool starts = failed_errnos_.empty();
  if (std::find(failed_errnos_.begin(), failed_errnos_.end(), f.errnum) == failed_errnos_.end()) {
    failed_errnos_.push_back(f.errnum);
    std::fputs(notice.c_str(), stderr);
  }
  if (starts) return Fail(f.error);
  return Ok();
}

void Logger::NoteSuccess() {
  if (failed_errnos_.empty()) return;
  std::fputs(Strf("log writing resumed for %s; lines lost: %d\n", task_name_, lines_lost_).c_str(),
             stderr);
  failed_errnos_.clear();
  lines_lost_ = 0;
}

Logger::IoResult Logger::OpenDayFile(const std::string& path) {
  if (fd_ >= 0) ::close(fd_);
  mid_line_ = false;
  path_ = path;
  fd_ = -1;
  int errnum = 0;
  auto fd = OpenAppend(path, &errnum);
  if (!fd) return std::unexpected(IoFailure{errnum, fd.error()});
  fd_ = *fd;
  return {};
}

// Leaves fd_ open on today's file or returns the failure. The size is tested before a line is
// added, so a file can pass kMaxLogFileSize by that line. Backups are compressed right here, while
// other threads writing to this logger wait for the mutex.
Logger::IoResult Logger::CheckRotate() {
  const std::string_view today(day_, day_len_);
  if (today == current_day_ && fd_ >= 0) {
    // fd_ was opened as today's file name, path_.
    struct stat st{};
    if (::fstat(fd_, &st) != 0) {
      const int e = errno;
      return std::unexpected(IoFailure{e, ErrnoError("stat", path_, e)});
    }
    // Removed under us (by hand, or with its directory): lines written to the
    // open file would reach nobody, so open the name again.
    if (st.st_nlink == 0) return OpenDayFile(std::string(path_));
    if (st.st_size < kMaxLogFileSize) return {};

    ::close(fd_);
    fd_ = -1;
    const std::string log_file_path = path_;
    std::string backup_path =
        JoinPath(log_dir_, GetBackupFileName(Strf("%s_%s.log", task_name_, today)));
    // Dropping the three characters of ".gz" gives the plain name. The day file is renamed to it
    // first and deleted only once the archive is complete, so its lines exist in at least one file
    // throughout.
    std::string plain_path = backup_path.substr(0, backup_path.size() - 3);
    if (::rename(log_file_path.c_str(), plain_path.c_str()) != 0) {
      // The day file stays where it is and keeps growing; the next line tries again.
      const int e = errno;
      std::fputs(Strf("log rotation failed: %v\n", ErrnoError("rename", log_file_path, e)).c_str(),
                 stderr);
    } else if (auto r = CompressFile(plain_path, backup_path); r) {
      ::unlink(plain_path.c_str());
    } else {
      // Keep the uncompressed copy rather than lose the lines; say so once.
      std::fputs(
          Strf("log backup compression failed, kept %s: %v\n", plain_path, r.error()).c_str(),
          stderr);
    }
    return OpenDayFile(log_file_path);
  }

  // A new day, or the last open failed: the old file (if any) is done with.
  if (auto r = OpenDayFile(JoinPath(log_dir_, Strf("%s_%s.log", task_name_, today))); !r) return r;
  // today is a view into day_, which StampNow overwrites; the copy is what makes the next day's
  // comparison differ.
  current_day_.assign(today);
  return {};
}

std::string Logger::GetBackupFileName(const std::string& raw_name) const {
  std::string base = raw_name.substr(0, raw_name.size() - 4);
  std::string ext = raw_name.substr(raw_name.size() - 4);
  for (int i = 1;; ++i) {
    std::string candidate = Strf("%s_%02d%s.gz", base, i, ext);
    std::string candidate_path = JoinPath(log_dir_, candidate);
    struct stat st{};
    // An uncompressed copy kept after a failed compression holds the number
    // too: renaming onto it would lose those lines.
    std::string plain_path = candidate_path.substr(0, candidate_path.size() - 3);
    // A link under the name holds it too: the backup is never written through one.
    if (::lstat(candidate_path.c_str(), &st) != 0 && ::lstat(plain_path.c_str(), &st) != 0) {
      // Free, or the test itself failed (an unsearchable directory): either
      // way this candidate ends the search.
      return candidate;
    }
  }
}

Result<void> CompressFile(const std::string& src_path, const std::string& dst_path) {
  // The source is whatever the day file's name held at the rename: it is read
  // only when it is a regular file, never through a link or from a FIFO
  // that would wait for a writer.
  int in = ::open(src_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) return Fail(ErrnoError("open", src_path, errno));
  struct stat st{};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return Fail(Error("open " + src_path + ": not a regular file"));
  }
  int out = ::open(dst_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Fail(ErrnoError("open", dst_path, e));
  }
  z_stream zs{};
  // windowBits 15 + 16: a gzip wrapper whose header has no name and time 0.
  if (int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
      rc != Z_OK) {
    ::close(out);
    ::close(in);
    ::unlink(dst_path.c_str());
    return Fail(MakeError("deflateInit2: zlib error %d", rc));
  }
  std::unique_ptr<unsigned char[]> ibuf(new unsigned char[1 << 16]);
  std::unique_ptr<unsigned char[]> obuf(new unsigned char[1 << 16]);
  Result<void> status;
  auto drain = [&](int flush) {
    do {
      zs.next_out = obuf.get();
      zs.avail_out = 1 << 16;
      deflate(&zs, flush);
      size_t have = (1 << 16) - zs.avail_out;
      size_t off = 0;
      while (off < have && status.has_value()) {
        ssize_t w = ::write(out, obuf.get() + off, have - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          status = Fail(ErrnoError("write", dst_path, errno));
        } else {
          off += static_cast<size_t>(w);
        }
      }
    } while (zs.avail_out == 0 && status.has_value());
  };
  for (;;) {
    ssize_t n = ::read(in, ibuf.get(), 1 << 16);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = Fail(ErrnoError("read", src_path, errno));
      break;
    }
    if (n == 0) break;
    zs.next_in = ibuf.get();
    zs.avail_in = static_cast<uInt>(n);
    drain(Z_NO_FLUSH);
    if (!status) break;
  }
  if (status.has_value()) drain(Z_FINISH);
  deflateEnd(&zs);
  if (::close(out) != 0 && status.has_value()) status = Fail(ErrnoError("close", dst_path, errno));
  ::close(in);
  if (!status) {
    ::unlink(dst_path.c_str());  // a cut-short archive is no backup; the plain copy stays
    return Fail(status.error());
  }
  return Ok();
}

// The path is relative to the working directory, not to the executable. On failure after that step
// the path is still returned along with the error.
std::pair<std::string, Result<void>> GetLogDir() {
  std::error_code ec;
  auto abs = std::filesystem::absolute("../logs", ec);
  if (ec) return {"", Fail(Error(ec.message()))};
  std::string path = abs.lexically_normal().string();
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  // mkdir -p with 0755 for every directory it creates.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    // Stops at each '/' and at the end, so "/a/logs" creates "/a" and then "/a/logs". Starting at
    // 1 skips the root.
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
      return {path, Fail(ErrnoError("mkdir", part, errno))};
  }
  struct stat st{};
  // mkdir reports EEXIST for a plain file of that name too, so the final path is checked to be a
  // directory.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return {path, Fail(Error("mkdir " + path + ": not a directory"))};
  return {path, Ok()};
}

// An error from GetLogDir is not passed on; the logger is built with whatever path came back, and
// a file that cannot be opened there is reported when a line is written.
Logger* NewLogger(Level level) {
  auto [dir, err] = GetLogDir();
  return new Logger(level, dir, "main");
}

void InstallStd(Logger* logger) { g_std = logger; }

Logger& Std() {
  if (!g_std) {
    // A program that logs before installing one still gets a working logger.
    static Logger* fallback = NewLogger(Level::kInfo);
    return *fallback;
  }
  return *g_std;
}

// Returns the same logger for the same name, so threads of one task share its mutex and
// descriptor. The level is taken from Std() at first use; installing another standard logger later
// does not change it.
Logger& WithTask(const std::string& name) {
  // Never destroyed, like the loggers it hands out.
  struct TaskLoggers {
    Mutex mu;
    std::map<std::string, Logger*> by_name GUARDED_BY(mu);
  };
  static auto* loggers = new TaskLoggers;
  MutexLock lk(loggers->mu);
  auto it = loggers->by_name.find(name);
  if (it != loggers->by_name.end()) return *it->second;
  auto [dir, err] = GetLogDir();
  Logger* l = new Logger(Std().level(), dir, name);
  loggers->by_name.emplace(name, l);
  return *l;
}

void SetLogClockForTesting(WallClockFn fn) { g_clock.store(fn); }

void SetLogToStandardError(bool on) { g_to_stderr.store(on); }

// Write casts the bound to size_t, so a negative value must not be stored: it would turn into a
// huge bound that cuts nothing.
void SetMaxLogLineBytes(int64_t bytes) {
  g_max_line_bytes.store(PositiveOr(bytes, kDefaultMaxLogLineBytes));
}

int64_t MaxLogLineBytes() { return g_max_line_bytes.load(std::memory_order_relaxed); }

// An empty handler is stored as null, which turns notification off.
void SetLogWriteFailureHandler(LogWriteFailureHandler handler) {
  auto shared =
      handler ? std::make_shared<const LogWriteFailureHandler>(std::move(handler)) : nullptr;
  FailureHook& hook = Hook();
  MutexLock lk(hook.mu);
  hook.handler = std::move(shared);
}

}  // namespace qos
