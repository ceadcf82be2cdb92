#include "netconf/ssh_transport.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/strf.h"
#include "base/thread_annotations.h"
#include "netconf/known_hosts.h"

namespace qos {

namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(int err) { return std::strerror(err); }

int RemainingMs(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) != 0;
}

// Non-blocking TCP connect to every address of host in turn, within
// deadline; a readable `cut` ends the wait at once, as the deadline does.
Result<int> ConnectTcp(const std::string& host, int64_t port, Clock::time_point deadline, int cut) {
  const std::string addr = JoinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int gai = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (gai == EAI_ADDRFAMILY || gai == EAI_NONAME || gai == EAI_FAMILY) {
    // AI_ADDRCONFIG hides ::1 on hosts whose only IPv6 address is loopback.
    hints.ai_flags = AI_NUMERICSERV;
    gai = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  }
  if (gai != 0) return Fail(MakeError("dial tcp %s: %s", addr, std::string(gai_strerror(gai))));
  std::string last = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = ErrnoText(errno);
      continue;
    }
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd p[2] = {{fd, POLLOUT, 0}, {cut, POLLIN, 0}};
      int n;
      do {
        n = poll(p, 2, RemainingMs(deadline));
      } while (n < 0 && errno == EINTR);
      if (n == 0 || (p[1].revents & POLLIN)) {
        err = ETIMEDOUT;
      } else {
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err == 0) {
      freeaddrinfo(res);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    close(fd);
    last = err == ETIMEDOUT ? "i/o timeout" : ErrnoText(err);
    if (Clock::now() >= deadline || Readable(cut)) break;
  }
  freeaddrinfo(res);
  return Fail(MakeError("dial tcp %s: %s", addr, last));
}

// Cuts a dial short when its deadline passes or the caller's context ends:
// wakes the TCP connect and shuts the socket down, which makes any libssh
// call blocked on it fail. The cut runs on whichever thread ends the
// context, at any moment, so what it touches is shared with it.
class DialCut {
 public:
  DialCut(const Context& caller, Clock::time_point deadline)
      : ends_(Context::WithDeadline(caller, deadline)), state_(std::make_shared<State>()) {
    state_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->wake >= 0) reg_ = ends_.OnDone([state = state_] { state->Cut(); });
  }
  ~DialCut() {
    Stop();
    ends_.RemoveOnDone(reg_);
    ends_.Cancel();  // lets go of its place in the caller's context
  }
  DialCut(const DialCut&) = delete;
  DialCut& operator=(const DialCut&) = delete;

  // Readable once cut; -1 when no eventfd could be made.
  int WakeFd() const { return state_->wake; }
  // The socket to shut down from now on.
  void Guard(int fd) { state_->Guard(fd); }
  // Stops cutting; true when it has cut (every later call says the same).
  bool Stop() { return state_->Stop(); }

 private:
  struct State {
    Mutex mu;
    int wake = -1;
    int socket GUARDED_BY(mu) = -1;
    bool armed GUARDED_BY(mu) = true;
    bool cut GUARDED_BY(mu) = false;

    ~State() {
      if (wake >= 0) close(wake);
    }
    void Cut() EXCLUDES(mu) {
      MutexLock lk(mu);
      if (!armed) return;
      cut = true;
      uint64_t one = 1;
      [[maybe_unused]] ssize_t r = write(wake, &one, sizeof one);
      if (socket >= 0) shutdown(socket, SHUT_RDWR);
    }
    void Guard(int fd) EXCLUDES(mu) {
      MutexLock lk(mu);
      socket = fd;
      if (cut && armed) shutdown(fd, SHUT_RDWR);
    }
    bool Stop() EXCLUDES(mu) {
      MutexLock lk(mu);
      armed = false;
      return cut;
    }
  };

  Context ends_;
  std::shared_ptr<State> state_;
  uint64_t reg_ = 0;
};

std::atomic<uint64_t> lost_wakeups{0};

// libssh closes a socket handed to it with SSH_OPTIONS_FD on some paths (a
// socket error) and leaves it open on others (ssh_disconnect), so it gets a
// duplicate of ours. After the session is freed the duplicate is closed here
// if it still refers to our socket; nothing else can hold a descriptor of
// that socket, so a reused number is never closed by mistake. `fd` itself
// stays open for the caller to close.
void FreeSession(ssh_session session, int fd, int ssh_fd) {
  if (session) {
    ssh_disconnect(session);
    ssh_free(session);
  }
  struct stat ours{}, theirs{};
  if (ssh_fd >= 0 && fstat(fd, &ours) == 0 && fstat(ssh_fd, &theirs) == 0 &&
      ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino)
    close(ssh_fd);
}

class SshTransport final : public Transport {
 public:
  SshTransport(ssh_session session, ssh_channel channel, int fd, int ssh_fd, int wake)
      : session_(session), channel_(channel), fd_(fd), ssh_fd_(ssh_fd), wake_(wake) {}

  ~SshTransport() override {
    MutexLock lk(mu_);
    ssh_channel_close(channel_);
    ssh_channel_free(channel_);
    FreeSession(session_, fd_, ssh_fd_);
    close(fd_);
    close(wake_);
  }

  Result<std::size_t> Read(char* buf, std::size_t cap) override {
    const uint32_t want = static_cast<uint32_t>(std::min<std::size_t>(cap, 1u << 20));
    bool slept_out = false;  // the last poll ran out its timeout
    for (;;) {
      if (shut_) return Fail(Error("ssh transport shut down"));
      {
        MutexLock lk(mu_);
        const bool socket_quiet = slept_out && !Readable(fd_);
        int n = ssh_channel_read_nonblocking(channel_, buf, want, 0);
        // Slept out the backstop with nothing new on the socket, yet libssh
        // had something for us all along.
        if (socket_quiet && (n > 0 || n == SSH_EOF || ssh_channel_is_eof(channel_)))
          lost_wakeups.fetch_add(1, std::memory_order_relaxed);
        if (n == 0) {
          // Nothing on stdout; drop whatever the subsystem wrote on stderr so
          // it cannot hold the channel window.
          char junk[4096];
          while (ssh_channel_read_nonblocking(channel_, junk, sizeof junk, 1) > 0) {
          }
          // A libssh read first takes in what the socket holds (4 KB at a
          // time), so the stderr reads may complete a stdout packet or the end
          // of the stream and leave the socket empty: poll() would then sleep
          // its whole timeout with the data already in libssh (a lost
          // wake-up). Reading stdout last leaves only stderr behind, which
          // can wait for the next wake-up.
          n = ssh_channel_read_nonblocking(channel_, buf, want, 0);
        }
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == SSH_EOF || ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_))
          return 0;
        if (n == SSH_ERROR)
          return Fail(MakeError("ssh read: %s", std::string(ssh_get_error(session_))));
      }
      // Writes can pull incoming data into libssh's buffers without the
      // socket showing it, so the writer also wakes us; the timeout is a
      // backstop.
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int rc = poll(p, 2, 200);
      slept_out = rc == 0;
      if (rc > 0 && (p[1].revents & POLLIN)) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = read(wake_, &v, sizeof v);
      }
    }
  }

  Result<void> Write(std::string_view bytes) override {
    {
      MutexLock lk(mu_);
      if (shut_) return Fail(Error("ssh transport shut down"));
      while (!bytes.empty()) {
        uint32_t chunk = static_cast<uint32_t>(std::min<std::size_t>(bytes.size(), 32768));
        int n = ssh_channel_write(channel_, bytes.data(), chunk);
        if (n == SSH_ERROR)
          return Fail(MakeError("ssh write: %s", std::string(ssh_get_error(session_))));
        if (n == 0) return Fail(Error("ssh write: the switch does not take data"));
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    Wake();
    return Ok();
  }

  void Shutdown() override {
    shut_ = true;
    Wake();
  }

 private:
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = write(wake_, &one, sizeof one);
  }

  Mutex mu_;  // libssh calls on this session, from the reader and writers
  ssh_session session_ GUARDED_BY(mu_);
  ssh_channel channel_ GUARDED_BY(mu_);
  const int fd_;      // ours: polled by the reader, closed last
  const int ssh_fd_;  // libssh's duplicate of it
  const int wake_;
  std::atomic<bool> shut_{false};
};

// Frees a half-built connection on the way out of DialSsh.
struct DialState {
  ssh_session session = nullptr;
  ssh_channel channel = nullptr;
  int fd = -1;
  int ssh_fd = -1;
  int keys_fd = -1;  // what libssh reads as known_hosts; closed once the dial ends
  ~DialState() {
    if (channel) ssh_channel_free(channel);
    if (session || ssh_fd >= 0) FreeSession(session, fd, ssh_fd);
    if (fd >= 0) close(fd);
    if (keys_fd >= 0) close(keys_fd);
  }
};

Error HostKeyError(const HostKeyVerdict& verdict, const std::string& name,
                   const std::string& file) {
  switch (verdict.status) {
    case HostKeyStatus::kRevoked:
      return MakeError("host key for %s is revoked in %s:%d", name, file, verdict.line);
    case HostKeyStatus::kChanged:
      return MakeError("host key for %s does not match the one in %s (changed key or an impostor)",
                       name, file);
    case HostKeyStatus::kOtherType:
      return MakeError("host key for %s is of another type than the one in %s", name, file);
    default:
      return MakeError("host key for %s is not in %s", name, file);
  }
}

// libssh offers first the host key algorithms of the keys its known_hosts
// file lists for the host. It is handed a file of only the keys found for
// this host, in a memory file, and never reads the operator's file itself:
// its own reader gives up on long lines and big files. Where /proc is missing
// it finds nothing there and offers its default order; the check is the same.
Result<int> KeysForLibssh(const std::vector<ListedHostKey>& keys) {
  int fd = memfd_create("known_hosts", MFD_CLOEXEC);
  if (fd < 0) return Fail(MakeError("memfd_create: %s", ErrnoText(errno)));
  std::string text;
  for (const ListedHostKey& k : keys)
    if (k.marker == KnownHostsMarker::kNone) text += "* " + k.key.type + " " + k.key.base64 + "\n";
  for (std::string_view rest = text; !rest.empty();) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      close(fd);
      return Fail(MakeError("memfd write: %s", ErrnoText(err)));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return fd;
}

// The key the switch showed, as a known_hosts file writes it.
Result<HostKey> ServerHostKey(ssh_session session) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK)
    return Fail(Error(std::string(ssh_get_error(session))));
  char* b64 = nullptr;
  int rc = ssh_pki_export_pubkey_base64(key, &b64);
  const char* type = ssh_key_type_to_char(ssh_key_type(key));
  HostKey out{.type = type ? type : ""};
  ssh_key_free(key);
  if (rc != SSH_OK) return Fail(Error("cannot export the host key"));
  out.base64 = b64;
  ssh_string_free_char(b64);
  return out;
}

}  // namespace

uint64_t SshLostWakeups() { return lost_wakeups.load(std::memory_order_relaxed); }

std::string KnownHostsName(std::string_view host, int64_t port) {
  if (port == 22) return std::string(host);
  return Strf("[%s]:%d", host, port);
}

std::string JoinHostPort(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos) return Strf("[%s]:%d", host, port);
  return Strf("%s:%d", host, port);
}

Result<std::unique_ptr<Transport>> DialSsh(const SshDialOptions& opts, const Context& ctx) {
  if (opts.host.empty()) return Fail(Error("empty switch address"));
  if (opts.port < 1 || opts.port > 65535) return Fail(MakeError("invalid port %d", opts.port));
  // libssh falls back to other files when this one is missing; we do not.
  if (access(opts.known_hosts_file.c_str(), R_OK) != 0)
    return Fail(MakeError("known_hosts file %s: %s", opts.known_hosts_file, ErrnoText(errno)));
  const std::string name = KnownHostsName(opts.host, opts.port);
  auto listed = FindKnownHostKeys(opts.known_hosts_file, name);
  if (!listed) return Fail(MakeError("known_hosts: %w", listed.error()));
  DialState st;
  auto keys_fd = KeysForLibssh(*listed);
  if (!keys_fd) return Fail(keys_fd.error());
  st.keys_fd = *keys_fd;
  const std::string keys_path = Strf("/proc/self/fd/%d", st.keys_fd);

  if (ctx.done()) return Fail(CallAbandoned(ctx));
  const auto deadline = Clock::now() + opts.timeout;
  const std::string addr = JoinHostPort(opts.host, opts.port);
  DialCut cut(ctx, deadline);
  if (cut.WakeFd() < 0) return Fail(MakeError("eventfd: %s", ErrnoText(errno)));
  auto fd = ConnectTcp(opts.host, opts.port, deadline, cut.WakeFd());
  if (!fd) return Fail(cut.Stop() && ctx.done() ? CallAbandoned(ctx) : fd.error());
  st.fd = *fd;

  st.session = ssh_new();
  if (!st.session) return Fail(Error("ssh: cannot allocate a session"));
  int verbosity = SSH_LOG_NOLOG;
  long timeout_s = std::max(1L, static_cast<long>((RemainingMs(deadline) + 999) / 1000));
  unsigned int port = static_cast<unsigned int>(opts.port);
  bool no = false;
  st.ssh_fd = fcntl(st.fd, F_DUPFD_CLOEXEC, 0);
  if (st.ssh_fd < 0) return Fail(MakeError("dup socket: %s", ErrnoText(errno)));
  socket_t sock = st.ssh_fd;
  std::string kex(kKeyExchangeMethods);
  struct {
    ssh_options_e opt;
    const void* value;
    const char* what;
  } settings[] = {
      {SSH_OPTIONS_LOG_VERBOSITY, &verbosity, "log verbosity"},
      {SSH_OPTIONS_PROCESS_CONFIG, &no, "config processing"},
      {SSH_OPTIONS_HOST, opts.host.c_str(), "host"},
      {SSH_OPTIONS_PORT, &port, "port"},
      {SSH_OPTIONS_USER, opts.username.c_str(), "user"},
      {SSH_OPTIONS_KNOWNHOSTS, keys_path.c_str(), "known_hosts file"},
      {SSH_OPTIONS_GLOBAL_KNOWNHOSTS, keys_path.c_str(), "global known_hosts file"},
      {SSH_OPTIONS_KEY_EXCHANGE, kex.c_str(), "key exchange methods"},
      {SSH_OPTIONS_TIMEOUT, &timeout_s, "timeout"},
      {SSH_OPTIONS_FD, &sock, "socket"},
  };
  for (const auto& s : settings) {
    if (ssh_options_set(st.session, s.opt, s.value) != SSH_OK)
      return Fail(MakeError("ssh option %s: %s", std::string(s.what),
                            std::string(ssh_get_error(st.session))));
  }

  cut.Guard(st.fd);
  auto failed = [&](Error e) -> std::unexpected<Error> {
    if (!cut.Stop()) return Fail(std::move(e));
    if (ctx.done()) return Fail(CallAbandoned(ctx));
    return Fail(MakeError("ssh %s: connect and handshake not done within %s", addr,
                          DurationText(opts.timeout)));
  };

  if (ssh_connect(st.session) != SSH_OK)
    return failed(
        MakeError("ssh handshake with %s: %s", addr, std::string(ssh_get_error(st.session))));

  auto shown = ServerHostKey(st.session);
  if (!shown) return failed(MakeError("checking host key for %s: %w", name, shown.error()));
  HostKeyVerdict verdict = CheckHostKey(*listed, *shown);
  if (verdict.status != HostKeyStatus::kKnown)
    return failed(HostKeyError(verdict, name, opts.known_hosts_file));

  int auth = ssh_userauth_password(st.session, nullptr, opts.password.c_str());
  if (auth != SSH_AUTH_SUCCESS) {
    if (auth == SSH_AUTH_ERROR)
      return failed(MakeError("ssh authentication: %s", std::string(ssh_get_error(st.session))));
    return failed(
        MakeError("ssh: password authentication as %s refused by %s", opts.username, addr));
  }

  st.channel = ssh_channel_new(st.session);
  if (!st.channel || ssh_channel_open_session(st.channel) != SSH_OK)
    return failed(MakeError("ssh: open channel: %s", std::string(ssh_get_error(st.session))));
  if (ssh_channel_request_subsystem(st.channel, "netconf") != SSH_OK)
    return failed(
        MakeError("ssh: netconf subsystem refused: %s", std::string(ssh_get_error(st.session))));
  if (cut.Stop()) return failed(Error(""));

  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Fail(MakeError("eventfd: %s", ErrnoText(errno)));
  auto t = std::make_unique<SshTransport>(st.session, st.channel, st.fd, st.ssh_fd, wake);
  st.session = nullptr;
  st.channel = nullptr;
  st.fd = st.ssh_fd = -1;
  return std::unique_ptr<Transport>(std::move(t));
}

}  // namespace qos
