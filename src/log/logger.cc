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

std::atomic<WallClockFn> g_clock{nullptr};
std::atomic<int64_t> g_maxLineBytes{kDefaultMaxLogLineBytes};
Logger* g_std = nullptr;
std::atomic<bool> g_toStderr{false};

// Never destroyed: a detached thread may log while the process exits.
struct FailureHook {
  Mutex mu;
  std::shared_ptr<const LogWriteFailureHandler> handler GUARDED_BY(mu);
};

FailureHook& Hook() {
  static FailureHook* hook = new FailureHook;
  return *hook;
}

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

std::string FormatTm(const std::tm& tm, const char* pattern) {
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

Error ErrnoError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

int OpenAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

}  // namespace

std::string_view levelTag(Level lv) {
  switch (lv) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "UNKNOWN";
}

Logger::Logger(Level level, std::string logDir, std::string taskName)
    : level_(level), logDir_(std::move(logDir)), taskName_(std::move(taskName)) {}

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
}

void Logger::write(Level lv, std::string message) {
  CutMessage(message, static_cast<size_t>(MaxLogLineBytes()));
  if (g_toStderr.load(std::memory_order_relaxed)) return writeStandardError(lv, message);
  Result<void> written;
  {
    MutexLock lk(fileMutex_);
    written = writeLine(lv, message);
  }
  // Outside the lock: the handler may log, even to this logger.
  if (!written) NotifyWriteFailure(taskName_, written.error());
}

void Logger::writeStandardError(Level lv, const std::string& message) const {
  const std::string line =
      strf("[%s] [%s] [%s] %s\n", FormatTm(LocalTm(Now()), "%Y-%m-%d %H:%M:%S"), levelTag(lv),
           taskName_, message);
  std::fwrite(line.data(), 1, line.size(), stderr);  // one call: lines of threads never mix
}

Result<void> Logger::writeLine(Level lv, const std::string& message) {
  stampNow();
  if (auto r = checkRotate(); !r)
    return noteFailure(r.error(), strf("日志切割失败: %v\n", r.error().error));
  // One buffer for every line: no allocation while other threads wait.
  std::string& line = lineBuf_;
  line.clear();
  if (midLine_) line += '\n';
  line += '[';
  line.append(stamp_, stampLen_);
  line += "] [";
  line += levelTag(lv);
  line += "] ";
  line += message;
  line += '\n';
  if (auto r = writeAll(line); !r)
    return noteFailure(r.error(),
                       strf("log write failed for %s: %v\n", taskName_, r.error().error));
  noteSuccess();
  if (line.capacity() > kKeptLineBuffer) std::string().swap(line);  // a huge line's buffer goes
  return Ok();
}

void Logger::stampNow() {
  const std::time_t t = std::chrono::system_clock::to_time_t(Now());
  if (t == stampSecond_ && stampLen_ > 0) return;
  std::tm tm{};
  localtime_r(&t, &tm);
  stampLen_ = std::strftime(stamp_, sizeof stamp_, "%Y-%m-%d %H:%M:%S", &tm);
  dayLen_ = std::strftime(day_, sizeof day_, "%Y%m%d", &tm);
  stampSecond_ = t;
}

Logger::IoResult Logger::writeAll(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing without an error would loop for ever.
      const int e = n < 0 ? errno : EIO;
      midLine_ = midLine_ || done > 0;
      return std::unexpected(IoFailure{e, ErrnoError("write", path_, e)});
    }
    done += static_cast<size_t>(n);
    midLine_ = false;  // whatever was dangling now ends in this line's text
  }
  midLine_ = false;
  return {};
}

Result<void> Logger::noteFailure(const IoFailure& f, const std::string& notice) {
  ++linesLost_;
  metrics::CountLogWriteFailure(taskName_);
  const bool starts = failedErrnos_.empty();
  if (std::find(failedErrnos_.begin(), failedErrnos_.end(), f.errnum) == failedErrnos_.end()) {
    failedErrnos_.push_back(f.errnum);
    std::fputs(notice.c_str(), stderr);
  }
  if (starts) return Fail(f.error);
  return Ok();
}

void Logger::noteSuccess() {
  if (failedErrnos_.empty()) return;
  std::fputs(strf("log writing resumed for %s; lines lost: %d\n", taskName_, linesLost_).c_str(),
             stderr);
  failedErrnos_.clear();
  linesLost_ = 0;
}

Logger::IoResult Logger::openDayFile(const std::string& path) {
  if (fd_ >= 0) ::close(fd_);
  midLine_ = false;
  path_ = path;
  fd_ = OpenAppend(path);
  if (fd_ < 0) {
    const int e = errno;
    return std::unexpected(IoFailure{e, ErrnoError("open", path, e)});
  }
  return {};
}

Logger::IoResult Logger::checkRotate() {
  const std::string_view today(day_, dayLen_);
  if (today == currentDay_ && fd_ >= 0) {
    // fd_ was opened as today's file name, path_.
    struct stat st{};
    if (::fstat(fd_, &st) != 0) {
      const int e = errno;
      return std::unexpected(IoFailure{e, ErrnoError("stat", path_, e)});
    }
    // Removed under us (by hand, or with its directory): lines written to the
    // open file would reach nobody, so open the name again.
    if (st.st_nlink == 0) return openDayFile(std::string(path_));
    if (st.st_size < kMaxLogFileSize) return {};

    ::close(fd_);
    fd_ = -1;
    const std::string logFilePath = path_;
    std::string backupPath =
        JoinPath(logDir_, getBackupFileName(strf("%s_%s.log", taskName_, today)));
    std::string plainPath = backupPath.substr(0, backupPath.size() - 3);
    if (::rename(logFilePath.c_str(), plainPath.c_str()) != 0) {
      // The day file stays where it is and keeps growing; the next line tries again.
      const int e = errno;
      std::fputs(strf("log rotation failed: %v\n", ErrnoError("rename", logFilePath, e)).c_str(),
                 stderr);
    } else if (auto r = compressFile(plainPath, backupPath); r) {
      ::unlink(plainPath.c_str());
    } else {
      // Keep the uncompressed copy rather than lose the lines; say so once.
      std::fputs(strf("log backup compression failed, kept %s: %v\n", plainPath, r.error()).c_str(),
                 stderr);
    }
    return openDayFile(logFilePath);
  }

  // A new day, or the last open failed: the old file (if any) is done with.
  if (auto r = openDayFile(JoinPath(logDir_, strf("%s_%s.log", taskName_, today))); !r) return r;
  currentDay_.assign(today);
  return {};
}

std::string Logger::getBackupFileName(const std::string& rawName) const {
  std::string base = rawName.substr(0, rawName.size() - 4);
  std::string ext = rawName.substr(rawName.size() - 4);
  for (int i = 1;; ++i) {
    std::string candidate = strf("%s_%02d%s.gz", base, i, ext);
    std::string candidatePath = JoinPath(logDir_, candidate);
    struct stat st{};
    // An uncompressed copy kept after a failed compression holds the number
    // too: renaming onto it would lose those lines.
    std::string plainPath = candidatePath.substr(0, candidatePath.size() - 3);
    if (::stat(candidatePath.c_str(), &st) != 0 && ::lstat(plainPath.c_str(), &st) != 0) {
      // Free, or the test itself failed (an unsearchable directory): either
      // way this candidate ends the search.
      return candidate;
    }
  }
}

Result<void> compressFile(const std::string& srcPath, const std::string& dstPath) {
  int in = ::open(srcPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(ErrnoError("open", srcPath, errno));
  int out = ::open(dstPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Fail(ErrnoError("open", dstPath, e));
  }
  z_stream zs{};
  // windowBits 15 + 16: a gzip wrapper whose header has no name and time 0.
  if (int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
      rc != Z_OK) {
    ::close(out);
    ::close(in);
    ::unlink(dstPath.c_str());
    return Fail(Errorf("deflateInit2: zlib error %d", rc));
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
          status = Fail(ErrnoError("write", dstPath, errno));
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
      status = Fail(ErrnoError("read", srcPath, errno));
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
  if (::close(out) != 0 && status.has_value()) status = Fail(ErrnoError("close", dstPath, errno));
  ::close(in);
  if (!status) {
    ::unlink(dstPath.c_str());  // a cut-short archive is no backup; the plain copy stays
    return Fail(status.error());
  }
  return Ok();
}

std::pair<std::string, Result<void>> getLogDir() {
  std::error_code ec;
  auto abs = std::filesystem::absolute("../logs", ec);
  if (ec) return {"", Fail(Error(ec.message()))};
  std::string path = abs.lexically_normal().string();
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  // mkdir -p with 0755 for every directory it creates.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
      return {path, Fail(ErrnoError("mkdir", part, errno))};
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return {path, Fail(Error("mkdir " + path + ": not a directory"))};
  return {path, Ok()};
}

Logger* NewLogger(Level level) {
  auto [dir, err] = getLogDir();
  return new Logger(level, dir, "main");
}

void InstallStd(Logger* logger) { g_std = logger; }

Logger& Std() {
  if (!g_std) {
    // A program that logs before installing one still gets a working logger.
    static Logger* fallback = NewLogger(Level::Info);
    return *fallback;
  }
  return *g_std;
}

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
  auto [dir, err] = getLogDir();
  Logger* l = new Logger(Std().level(), dir, name);
  loggers->by_name.emplace(name, l);
  return *l;
}

void SetLogClockForTesting(WallClockFn fn) { g_clock.store(fn); }

void SetLogToStandardError(bool on) { g_toStderr.store(on); }

void SetMaxLogLineBytes(int64_t bytes) {
  g_maxLineBytes.store(PositiveOr(bytes, kDefaultMaxLogLineBytes));
}

int64_t MaxLogLineBytes() { return g_maxLineBytes.load(std::memory_order_relaxed); }

void SetLogWriteFailureHandler(LogWriteFailureHandler handler) {
  auto shared =
      handler ? std::make_shared<const LogWriteFailureHandler>(std::move(handler)) : nullptr;
  FailureHook& hook = Hook();
  MutexLock lk(hook.mu);
  hook.handler = std::move(shared);
}

}  // namespace qos
