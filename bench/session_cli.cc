// NETCONF sessions against a real sshd, ours and the OpenSSH client's, for
// side-by-side runs. The connection is described by the environment:
// NC_HOST, NC_PORT, NC_USER, NC_PASS, NC_KNOWN_HOSTS; the OpenSSH client is the
// command after "--" (it must end with "-s netconf").
//
//   session_cli ours-sessions N     N times: dial, hello, one get, close-session
//   session_cli ours-rtt N          one session, N small gets, one at a time
//   session_cli ssh-sessions N -- ssh ...  the same through N OpenSSH client runs
//   session_cli ssh-rtt N -- ssh ...       N round trips through one client run
//   session_cli transfer N -- ssh ...      N rounds of four sessions against
//       netconf_blast: ours and the OpenSSH client's, each with the big reply
//       and with a small one; then two more of ours with the big reply read
//       into ARP records, in the reply's own pass and from its text
//
// The first modes print one line: median_ms, best_ms, cpu_ms (this process's
// user+system time per session or round trip; for the ssh modes that of the
// client processes). transfer prints the time the big reply itself took:
// in each round a session with the big reply minus the same session with the
// small one (dial, hello, get and close are the same), the median over the
// rounds, and the rate that gives for the reply's bytes on the wire. Ours is
// the agent's whole read path (libssh, framing, the reply's envelope scan, the
// data handed to the caller); the OpenSSH client's output goes to a reader
// that only counts bytes. The reads into records (read1_*: GetArpTable, the
// records taken in the pass that scans the reply; read2_*: the raw get's
// content read with the same reader after the scan) are measured against the
// same small session.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "bench_session.h"
#include "log/logger.h"
#include "netconf/manager.h"
#include "netconf/op_results.h"
#include "netconf/payload.h"

namespace qos {
namespace {

using bench::Clock, bench::Median, bench::MsSince;

double RusageMs(const rusage& ru) {
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

double CpuMs(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return RusageMs(ru);
}

void Print(std::vector<double> ms, double cpu_ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("median_ms=%.3f best_ms=%.3f cpu_ms=%.3f\n", ms[ms.size() / 2], ms.front(),
              cpu_ms / static_cast<double>(ms.size()));
}

Result<std::unique_ptr<NetconfManager>> Dial() {
  const SshDialOptions server = bench::ServerFromEnv();
  NetconfOptions opts;
  opts.known_hosts_file = server.known_hosts_file;
  opts.rpc_timeout = std::chrono::minutes(2);
  return NewNetconfManager(server.host, server.port, server.username, server.password, opts);
}

const std::string kSystemFilter = std::string("<system xmlns=\"") + kNsSystem +
                                  "\"><systemInfo><productVer/></systemInfo></system>";

int Ours(const std::string& mode, int n) {
  std::vector<double> ms;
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
    Print(ms, cpu);
    return 0;
  }
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    auto m = Dial();
    if (!m) return std::fprintf(stderr, "%s\n", m.error().text().c_str()), 1;
    auto got = (*m)->Get(kSystemFilter);
    if (!got) return std::fprintf(stderr, "%s\n", got.error().text().c_str()), 1;
    (*m)->Close();
    m->reset();
    ms.push_back(MsSince(t0));
  }
  Print(ms, CpuMs(RUSAGE_SELF) - cpu0);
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
  for (size_t p; (p = tail.find(mark)) != std::string::npos && seen < count;)
    tail.erase(0, p + mark.size()), ++seen;
  while (seen < count) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    // Keep only what may hold the start of a mark, so big replies stay cheap.
    tail.append(buf, static_cast<size_t>(n));
    for (size_t p; seen < count && (p = tail.find(mark)) != std::string::npos;)
      tail.erase(0, p + mark.size()), ++seen;
    if (tail.size() > mark.size()) tail.erase(0, tail.size() - mark.size());
  }
  return total;
}

const std::string kHello =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">"
    "<capabilities><capability>urn:ietf:params:netconf:base:1.0</capability></capabilities></hello>]]>]]>";

std::string Rpc(int id, const std::string& body) {
  return "<rpc message-id=\"" + std::to_string(id) +
         "\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">" + body + "</rpc>]]>]]>";
}

std::string GetRpc(int id, const std::string& filter) {
  return Rpc(id, "<get><filter type=\"subtree\">" + filter + "</filter></get>");
}

int Ssh(const std::string& mode, int n, char** argv) {
  std::vector<double> ms;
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
      if (ReadUntil(c.out, tail, "]]>]]>", 1) == 0 && tail.empty())
        return std::fputs("ssh: no reply\n", stderr), 1;
      ms.push_back(MsSince(t0));
    }
    WriteAll(c.in, Rpc(n + 1, "<close-session/>"));
    close(c.in);
    ReadUntil(c.out, tail, "]]>]]>", 1);
    close(c.out);
    waitpid(c.pid, nullptr, 0);
    // The client's CPU is only known for its whole run; report it per round trip
    // including the set-up, an upper bound.
    Print(ms, CpuMs(RUSAGE_CHILDREN) - cpu0);
    return 0;
  }
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    Child c = Spawn(argv);
    WriteAll(c.in, kHello + GetRpc(1, kSystemFilter) + Rpc(2, "<close-session/>"));
    close(c.in);
    std::string tail;
    ReadUntil(c.out, tail, "\x01never", 1);  // to EOF
    close(c.out);
    int status = 0;
    waitpid(c.pid, &status, 0);
    ms.push_back(MsSince(t0));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return std::fputs("ssh failed\n", stderr), 1;
  }
  Print(ms, CpuMs(RUSAGE_CHILDREN) - cpu0);
  return 0;
}

// One session's wall and CPU time, ms, and the bytes of the reply.
struct Run1 {
  double ms = 0, cpu_ms = 0;
  size_t bytes = 0;
  long faults = 0;  // page faults (minor ones: first touches of fresh memory)
};

long Faults(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_minflt + ru.ru_majflt;
}

// What a session of ours reads: bytes handed back (or records read), or the
// error.
using Reading = std::function<Result<size_t>(NetconfManager&)>;

Reading RawGet(const std::string& filter) {
  return [filter](NetconfManager& m) -> Result<size_t> {
    auto got = m.Get(filter);
    if (!got) return Fail(got.error());
    return got->size();
  };
}

template <class R>
Result<size_t> Count(const R& got) {
  if (!got) return Fail(got.error());
  return got->size();
}

// Ours: dial, hello, the read, close-session, as the agent does it.
Result<Run1> OursOnce(const Reading& read) {
  const auto t0 = Clock::now();
  const double cpu0 = CpuMs(RUSAGE_SELF);
  const long faults0 = Faults(RUSAGE_SELF);
  auto m = Dial();
  if (!m) return Fail(m.error());
  auto got = read(**m);
  if (!got) return Fail(got.error());
  Run1 r;
  r.bytes = *got;
  (*m)->Close();
  m->reset();
  r.ms = MsSince(t0);
  r.cpu_ms = CpuMs(RUSAGE_SELF) - cpu0;
  r.faults = Faults(RUSAGE_SELF) - faults0;
  return r;
}

// The OpenSSH client with the same three messages; its stdout goes to a
// reader that only counts bytes, up to the client's exit. CPU is the
// client's own, from wait4.
Result<Run1> SshOnce(const std::string& filter, char** argv) {
  const auto t0 = Clock::now();
  Child c = Spawn(argv);
  if (c.pid < 0) return Fail(Error("spawn failed"));
  const bool sent = WriteAll(c.in, kHello + GetRpc(1, filter) + Rpc(2, "<close-session/>"));
  close(c.in);
  Run1 r;
  static char buf[1 << 20];
  for (ssize_t n; (n = read(c.out, buf, sizeof buf)) > 0;) r.bytes += static_cast<size_t>(n);
  close(c.out);
  int status = 0;
  rusage ru{};
  wait4(c.pid, &status, 0, &ru);
  r.ms = MsSince(t0);
  r.cpu_ms = RusageMs(ru);
  r.faults = ru.ru_minflt + ru.ru_majflt;
  if (!sent || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail(Error("ssh failed"));
  return r;
}

int Transfer(int n, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<double> ours_ms, ours_cpu, ours_faults, ssh_ms, ssh_cpu, ssh_faults;
  std::vector<double> read1_ms, read1_cpu, read2_ms, read2_cpu;
  size_t wire = 0, data = 0, entries = 0;
  const Reading one_pass = [](NetconfManager& m) { return Count(m.GetArpTable("")); };
  const Reading from_text = [](NetconfManager& m) {
    return Count(GetArpTableResult(m.Get(ArpTableFilter(""))));
  };
  for (int i = 0; i < n; ++i) {
    auto ob = OursOnce(RawGet("<arp/>"));
    auto os = OursOnce(RawGet(kSystemFilter));
    auto sb = SshOnce("<arp/>", argv);
    auto ss = SshOnce(kSystemFilter, argv);
    // Which goes first alternates, so that a change of load falls on both.
    Result<Run1> r1, r2;  // in the reply's pass, from its text
    if (i % 2) {
      r2 = OursOnce(from_text);
      r1 = OursOnce(one_pass);
    } else {
      r1 = OursOnce(one_pass);
      r2 = OursOnce(from_text);
    }
    for (const auto* r : {&ob, &os, &sb, &ss, &r1, &r2})
      if (!*r) return std::fprintf(stderr, "%s\n", r->error().text().c_str()), 1;
    read1_ms.push_back(r1->ms - os->ms);
    read1_cpu.push_back(r1->cpu_ms - os->cpu_ms);
    read2_ms.push_back(r2->ms - os->ms);
    read2_cpu.push_back(r2->cpu_ms - os->cpu_ms);
    entries = r1->bytes;
    ours_ms.push_back(ob->ms - os->ms);
    ours_cpu.push_back(ob->cpu_ms - os->cpu_ms);
    ours_faults.push_back(static_cast<double>(ob->faults - os->faults));
    ssh_faults.push_back(static_cast<double>(sb->faults - ss->faults));
    ssh_ms.push_back(sb->ms - ss->ms);
    ssh_cpu.push_back(sb->cpu_ms - ss->cpu_ms);
    wire = sb->bytes - ss->bytes;
    data = ob->bytes;
  }
  const double mb = static_cast<double>(wire) / 1048576;
  const double o = Median(ours_ms), s = Median(ssh_ms);
  std::printf(
      "ours_ms=%.1f ssh_ms=%.1f ours_mbs=%.1f ssh_mbs=%.1f ours_cpu_ms=%.1f ssh_cpu_ms=%.1f ours_faults=%.0f "
      "ssh_faults=%.0f wire_bytes=%zu data_bytes=%zu read1_ms=%.1f read1_cpu_ms=%.1f read2_ms=%.1f "
      "read2_cpu_ms=%.1f entries=%zu\n",
      o, s, mb / (o / 1000), mb / (s / 1000), Median(ours_cpu), Median(ssh_cpu),
      Median(ours_faults), Median(ssh_faults), wire, data, Median(read1_ms), Median(read1_cpu),
      Median(read2_ms), Median(read2_cpu), entries);
  return 0;
}

int Run(int argc, char** argv) {
  if (argc < 3) return std::fputs("usage: session_cli MODE N [-- ssh ...]\n", stderr), 2;
  const std::string mode = argv[1];
  const int n = std::max(1, std::atoi(argv[2]));
  // The main log (dial errors) goes to a fresh directory under $TMPDIR.
  std::string dir =
      std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/session-cli-XXXXXX";
  if (mkdtemp(dir.data())) InstallStd(new Logger(Level::kInfo, dir, "main"));
  // As the agent does at start-up. Left to glibc, the thresholds would rise
  // once the big reads had freed their records, and the transfers after them
  // would grow their buffers in pages kept from those.
  ReturnFreedMemoryToTheSystem();
  if (mode.rfind("ours-", 0) == 0) return Ours(mode, n);
  if (argc < 5 || std::string(argv[3]) != "--")
    return std::fputs("ssh modes need -- ssh ...\n", stderr), 2;
  if (mode == "transfer") return Transfer(n, argv + 4);
  return Ssh(mode, n, argv + 4);
}

}  // namespace
}  // namespace qos

int main(int argc, char** argv) { return qos::Run(argc, argv); }
