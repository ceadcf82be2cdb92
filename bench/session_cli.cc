// NETCONF sessions against a real sshd, ours and the OpenSSH client's, for
// side-by-side runs. The connection is described by the environment:
// NC_HOST, NC_PORT, NC_USER, NC_PASS, NC_KNOWN_HOSTS; the OpenSSH client is the
// command after "--" (it must end with "-s netconf").
//
//   session_cli ours-sessions N     N times: dial, hello, one get, close-session
//   session_cli ours-rtt N          one session, N small gets, one at a time
//   session_cli ours-big N          N sessions of one get each, whose reply is big
//   session_cli ssh-sessions N -- ssh ...  the same through N OpenSSH client runs
//   session_cli ssh-rtt N -- ssh ...       N round trips through one client run
//   session_cli ssh-big N -- ssh ...       N client runs reading the big reply
//
// Prints one line: median_ms, best_ms, cpu_ms (this process's user+system time
// per session or round trip; for the ssh modes that of the client processes),
// bytes (per reply, big modes).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/logger.h"
#include "netconf/manager.h"

namespace qos {
namespace {

using Clock = std::chrono::steady_clock;

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

double CpuMs(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void Print(std::vector<double> ms, double cpu_ms, size_t bytes) {
  std::sort(ms.begin(), ms.end());
  std::printf("median_ms=%.3f best_ms=%.3f cpu_ms=%.3f bytes=%zu\n", ms[ms.size() / 2], ms.front(),
              cpu_ms / static_cast<double>(ms.size()), bytes);
}

Result<std::unique_ptr<NetconfManager>> Dial() {
  NetconfOptions opts;
  opts.knownHostsFile = Env("NC_KNOWN_HOSTS");
  opts.rpcTimeout = std::chrono::minutes(2);
  return NewNetconfManager(Env("NC_HOST"), std::atol(Env("NC_PORT")), Env("NC_USER"), Env("NC_PASS"), opts);
}

const std::string kSystemFilter =
    std::string("<system xmlns=\"") + kNsSystem + "\"><systemInfo><productVer/></systemInfo></system>";

int Ours(const std::string& mode, int n) {
  std::vector<double> ms;
  size_t bytes = 0;
  const double cpu0 = CpuMs(RUSAGE_SELF);
  if (mode == "ours-rtt") {
    auto m = Dial();
    if (!m) return std::fprintf(stderr, "%s\n", m.error().text().c_str()), 1;
    const double cpu1 = CpuMs(RUSAGE_SELF);
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      auto got = (*m)->Get(kSystemFilter);
      ms.push_back(MsSince(t0));
      if (!got) return std::fprintf(stderr, "%s\n", got.error().text().c_str()), 1;
    }
    const double cpu = CpuMs(RUSAGE_SELF) - cpu1;
    (*m)->Close();
    Print(ms, cpu, 0);
    return 0;
  }
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    auto m = Dial();
    if (!m) return std::fprintf(stderr, "%s\n", m.error().text().c_str()), 1;
    auto got = (*m)->Get(mode == "ours-big" ? "<arp/>" : kSystemFilter);
    if (!got) return std::fprintf(stderr, "%s\n", got.error().text().c_str()), 1;
    bytes = got->size();
    (*m)->Close();
    m->reset();
    ms.push_back(MsSince(t0));
  }
  Print(ms, CpuMs(RUSAGE_SELF) - cpu0, bytes);
  return 0;
}

// The OpenSSH client as a child with its stdin and stdout on pipes.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
};

Child Spawn(char** argv) {
  int a[2], b[2];
  if (pipe(a) != 0 || pipe(b) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(a[0], 0);
    dup2(b[1], 1);
    close(a[0]), close(a[1]), close(b[0]), close(b[1]);
    execvp(argv[0], argv);
    _exit(127);
  }
  close(a[0]);
  close(b[1]);
  return {pid, a[1], b[0]};
}

bool WriteAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t w = write(fd, s.data() + off, s.size() - off);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// Reads until `mark` has arrived `count` times in total (or EOF); returns the
// bytes read.
size_t ReadUntil(int fd, std::string& tail, const std::string& mark, int count) {
  size_t total = 0;
  char buf[1 << 16];
  int seen = 0;
  for (size_t p; (p = tail.find(mark)) != std::string::npos && seen < count;) tail.erase(0, p + mark.size()), ++seen;
  while (seen < count) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    // Keep only what may hold the start of a mark, so big replies stay cheap.
    tail.append(buf, static_cast<size_t>(n));
    for (size_t p; seen < count && (p = tail.find(mark)) != std::string::npos;) tail.erase(0, p + mark.size()), ++seen;
    if (tail.size() > mark.size()) tail.erase(0, tail.size() - mark.size());
  }
  return total;
}

const std::string kHello =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">"
    "<capabilities><capability>urn:ietf:params:netconf:base:1.0</capability></capabilities></hello>]]>]]>";

std::string Rpc(int id, const std::string& body) {
  return "<rpc message-id=\"" + std::to_string(id) + "\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">" +
         body + "</rpc>]]>]]>";
}

std::string GetRpc(int id, const std::string& filter) {
  return Rpc(id, "<get><filter type=\"subtree\">" + filter + "</filter></get>");
}

int Ssh(const std::string& mode, int n, char** argv) {
  std::vector<double> ms;
  size_t bytes = 0;
  signal(SIGPIPE, SIG_IGN);
  const double cpu0 = CpuMs(RUSAGE_CHILDREN);
  if (mode == "ssh-rtt") {
    Child c = Spawn(argv);
    std::string tail;
    WriteAll(c.in, kHello);
    ReadUntil(c.out, tail, "]]>]]>", 1);
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      WriteAll(c.in, GetRpc(i + 1, kSystemFilter));
      if (ReadUntil(c.out, tail, "]]>]]>", 1) == 0 && tail.empty()) return std::fputs("ssh: no reply\n", stderr), 1;
      ms.push_back(MsSince(t0));
    }
    WriteAll(c.in, Rpc(n + 1, "<close-session/>"));
    close(c.in);
    ReadUntil(c.out, tail, "]]>]]>", 1);
    close(c.out);
    waitpid(c.pid, nullptr, 0);
    // The client's CPU is only known for its whole run; report it per round trip
    // including the set-up, an upper bound.
    Print(ms, CpuMs(RUSAGE_CHILDREN) - cpu0, 0);
    return 0;
  }
  const bool big = mode == "ssh-big";
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    Child c = Spawn(argv);
    // The big reply is chunked (the blast subsystem speaks base 1.1 only), the
    // small one is in end-of-message framing: count their ends accordingly.
    WriteAll(c.in, kHello + GetRpc(1, big ? "<arp/>" : kSystemFilter) + Rpc(2, "<close-session/>"));
    close(c.in);
    std::string tail;
    bytes = ReadUntil(c.out, tail, "\x01never", 1);  // to EOF
    close(c.out);
    int status = 0;
    waitpid(c.pid, &status, 0);
    ms.push_back(MsSince(t0));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::fputs("ssh failed\n", stderr), 1;
  }
  Print(ms, CpuMs(RUSAGE_CHILDREN) - cpu0, bytes);
  return 0;
}

int Run(int argc, char** argv) {
  if (argc < 3) return std::fputs("usage: session_cli MODE N [-- ssh ...]\n", stderr), 2;
  const std::string mode = argv[1];
  const int n = std::max(1, std::atoi(argv[2]));
  // The main log (dial errors) goes to a fresh directory under $TMPDIR.
  std::string dir = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/session-cli-XXXXXX";
  if (mkdtemp(dir.data())) InstallStd(new Logger(Level::Info, dir, "main"));
  if (mode.rfind("ours-", 0) == 0) return Ours(mode, n);
  if (argc < 5 || std::string(argv[3]) != "--") return std::fputs("ssh modes need -- ssh ...\n", stderr), 2;
  return Ssh(mode, n, argv + 4);
}

}  // namespace
}  // namespace qos

int main(int argc, char** argv) { return qos::Run(argc, argv); }
