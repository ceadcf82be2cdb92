/*
 * Creates throwaway directories, lays out the agent's tree inside them, and provides the file, log
 * and polling helpers that tests build on. A TempDir owns its directory and deletes it on
 * destruction, and an AgentRoot lives in one. Log text flows from ReadLogs, which joins the files
 * of one prefix, to LogMessages, which strips the timestamps. The working directory and the main
 * logger are process-wide, so changing either affects all threads.
 */
#include "support/temp_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "log/logger.h"

namespace qos::testing {

namespace fs = std::filesystem;

namespace {

// A new directory under $TMPDIR (or /tmp).
std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qos-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed: " + tmpl);
  return tmpl;
}

}  // namespace

// Canonical, so paths compare equal to what the code under test resolves.
TempDir::TempDir() : path_(fs::canonical(MakeTempDir()).string()) {}

TempDir::~TempDir() {
  // The error_code overloads keep filesystem errors from throwing out of the destructor.
  std::error_code ec;
  // Make unreadable test directories removable again before deleting.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A directory gets its mode back when it is visited, before increment() tries to descend into
    // it. Symlinks are skipped because chmod follows them and would change a target outside the
    // tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0755);
  fs::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // An empty or unreadable file only sets failbit on ss, so str() still returns "".
  ss << in.rdbuf();
  return ss.str();
}

void SetModTime(const std::string& path, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  // Splits nanoseconds into the two timespec fields: 1500000000 becomes 1 s and 500000000 ns. Both
  // entries, access and modification, get the same time.
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat failed: " + path);
}

bool Exists(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a dangling symlink counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

AgentRoot::AgentRoot() {
  fs::create_directories(Bin());
  fs::create_directories(dir_.Sub("conf"));
}

std::string AgentRoot::Log(const std::string& prefix) const { return ReadLogs(Logs(), prefix); }

// The old directory is saved before the change. If the change throws, the destructor does not run
// and the working directory is as it was.
ScopedChdir::ScopedChdir(const std::string& dir) : old_(fs::current_path().string()) {
  fs::current_path(dir);
}

ScopedChdir::~ScopedChdir() {
  std::error_code ec;
  fs::current_path(old_, ec);
}

std::string ReadLogs(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    // The underscore keeps a prefix from matching longer names: "main" takes main_x.log but not
    // mainTask_x.log. A missing directory gives no names and so "".
    if (n.starts_with(prefix + "_") && n.ends_with(".log")) names.push_back(n);
  }
  // Directory iteration has no defined order.
  std::sort(names.begin(), names.end());
  std::string all;
  for (const auto& n : names) all += ReadFile(dir + "/" + n);
  return all;
}

std::string InstallMainLogInTempDir() {
  std::string dir = MakeTempDir();
  InstallStd(new Logger(Level::kInfo, dir, "main"));
  Std().Infof("test suite starts");
  return dir;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the limit, so pred runs at least once even with a limit of zero.
  return pred();
}

std::vector<std::string> LogMessages(const std::string& log_text) {
  std::vector<std::string> out;
  std::istringstream in(log_text);
  std::string line;
  while (std::getline(in, line)) {
    // "[2024-05-01 10:00:00] [INFO] message"
    size_t a = line.find("] [");
    // When the first separator is missing, npos is passed on, since npos + 3 would wrap around to
    // a valid position.
    size_t b = a == std::string::npos ? a : line.find("] ", a + 3);
    // Lines of another shape, such as later lines of a multi-line message, are kept whole and
    // count as entries.
    if (b == std::string::npos) {
      out.push_back(line);
      continue;
    }
    // In the sample above a is 20 and b is 27: four characters from 23 give "INFO", and the text
    // from 29 on gives "message".
    out.push_back(line.substr(a + 3, b - a - 3) + " " + line.substr(b + 2));
  }
  return out;
}

}  // namespace qos::testing
