/*
 * Runs a fleet of simulated switches as SSH servers on loopback addresses that share one port and
 * one host key, so the address a client connects to picks the switch. Start prepares the switches,
 * opens a listener for each and launches one accept thread, which gives every connection a thread
 * of its own. That thread does key exchange, login and subsystem setup, then hands the channel to
 * ServeSession as a Stream. Stop ends it in a fixed order: cancel the context, join the accept
 * thread, close the listeners, shut the client sockets down and join their threads.
 */
#include "switch-sim/switch_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/strf.h"
#include "switch-sim/engine.h"

namespace qos::switchsim {
namespace {

// The two fields that follow the host name in a known_hosts line, for example type "ssh-ed25519"
// and the encoded key.
struct Key {
  std::string type, base64;
};

// Copies the text out and frees the buffer libssh allocated; key stays with the caller.
Result<Key> PublicKeyOf(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK)
    return Fail(Error("cannot export the public key"));
  Key k{ssh_key_type_to_char(ssh_key_type(key)), b64};
  ssh_string_free_char(b64);
  return k;
}

// The caller owns the returned key. An existing file that cannot be loaded is an error and is not
// overwritten. With an empty file name a new key is made on each call and kept in memory only, so
// known_hosts entries from an earlier run no longer match.
Result<ssh_key> LoadOrMakeHostKey(const std::string& file) {
  ssh_key key = nullptr;
  struct stat st;
  if (!file.empty() && stat(file.c_str(), &st) == 0) {
    if (ssh_pki_import_privkey_file(file.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK)
      return Fail(MakeError("cannot load host key %s", file));
    return key;
  }
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK)
    return Fail(Error("cannot generate a host key"));
  if (!file.empty()) {
    if (ssh_pki_export_privkey_file(key, nullptr, nullptr, nullptr, file.c_str()) != SSH_OK) {
      ssh_key_free(key);
      return Fail(MakeError("cannot write host key %s", file));
    }
    chmod(file.c_str(), 0600);
  }
  return key;
}

bool IsLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
  if (sa->sa_family == AF_INET6)
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return false;
}

// Listens on address:port; port 0 picks one. *err is the errno on failure.
Result<int> Listen(const std::string& address, int port, int* err) {
  *err = 0;
  addrinfo hints{};
  // Numeric host and port only, so no name lookup takes place and a host name is refused.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* ai = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &ai) != 0 || !ai)
    return Fail(MakeError("%s is not an IP address", address));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(ai, freeaddrinfo);
  // Checked before a socket exists, so the simulator cannot be reached from another machine by a
  // mistaken address.
  if (!IsLoopback(ai->ai_addr)) return Fail(MakeError("%s is not a loopback address", address));
  int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(MakeError("socket: %s", std::strerror(errno)));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ai->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 64) != 0) {
    *err = errno;
    close(fd);
    return Fail(MakeError("listen on %s port %d: %s", address, port, std::strerror(*err)));
  }
  return fd;
}

// Reads back the port the kernel chose when the socket was bound to port 0.
int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// An SSH channel as a Stream.
class ChannelStream : public Stream {
 public:
  // Reads give up once ctx ends, whatever libssh makes of the socket then.
  ChannelStream(ssh_channel ch, int fd, const Context& ctx) : ch_(ch), fd_(fd), ctx_(ctx) {}
  Result<size_t> Read(char* buf, size_t cap) override {
    for (;;) {
      if (down_ || ctx_.done()) return Fail(Error("connection dropped"));
      // The 200 ms limit lets the loop test down_ and the context again while the client is
      // silent. A timeout gives no bytes and no EOF, so it just goes round.
      int n = ssh_channel_read_timeout(
          ch_, buf, static_cast<uint32_t>(std::min<size_t>(cap, 1 << 20)), 0, 200);
      if (n > 0) return static_cast<size_t>(n);
      if (n == SSH_ERROR) return Fail(Error("channel read failed"));
      if (ssh_channel_is_eof(ch_) || ssh_channel_is_closed(ch_)) return 0;
    }
  }
  Result<void> Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (down_) return Fail(Error("connection dropped"));
      // Large replies go out in pieces of at most 1 MiB, which also keeps the length within 32
      // bits; 2.5 MiB takes three writes if each piece is accepted whole.
      uint32_t len = static_cast<uint32_t>(std::min<size_t>(bytes.size(), 1 << 20));
      int n = ssh_channel_write(ch_, bytes.data(), len);
      if (n <= 0) return Fail(Error("channel write failed"));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }
  void Shutdown() override {
    // Shuts the socket down but leaves it open: the session still owns the descriptor and closes
    // it when Serve frees it.
    if (!down_.exchange(true)) shutdown(fd_, SHUT_RDWR);
  }

 private:
  ssh_channel ch_;
  int fd_;
  Context ctx_;
  std::atomic<bool> down_{false};
};

}  // namespace

std::string KnownHostsName(std::string_view host, int port) {
  if (port == 22) return std::string(host);
  return Strf("[%s]:%d", host, port);
}

class SwitchSim::Impl {
 public:
  // sw points into Impl::switches, which outlives the listeners.
  struct Listener {
    int fd;
    Switch* sw;
  };
  // Lives in a std::list because its thread keeps a reference to it while other entries come and
  // go.
  struct Conn {
    std::thread thread;
    std::atomic<bool> done{false};
    int fd = -1;  // guarded by mu_; -1 once the connection thread closes it
  };

  FleetOptions opts;
  std::vector<std::unique_ptr<Switch>> switches;
  std::vector<Listener> listeners;
  int port = 0;
  Key host_key;
  ssh_bind bind = nullptr;
  int wake[2] = {-1, -1};
  std::thread accept_thread;
  Context ctx = Context::WithCancel(Context::Background());

  std::mutex mu;
  std::list<Conn> conns;  // guarded by mu
  bool stopped = false;   // guarded by mu

  // Joins nothing: either Stop has already run, or Start failed before any thread began.
  ~Impl() {
    if (bind) ssh_bind_free(bind);
    for (int fd : wake)
      if (fd >= 0) close(fd);
  }

  Result<void> Open() {
    auto key = LoadOrMakeHostKey(opts.host_key_file);
    if (!key) return Fail(key.error());
    // The public half is taken out first, because the key belongs to the bind once it is imported
    // below.
    auto pub = PublicKeyOf(*key);
    if (!pub) {
      ssh_key_free(*key);
      return Fail(pub.error());
    }
    host_key = *pub;
    bind = ssh_bind_new();
    bool no = false;
    int quiet = 0;
    // Keeps libssh from applying the machine's own SSH server configuration to the simulator.
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_LOG_VERBOSITY, &quiet);
    if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, *key) !=
        SSH_OK) {  // the bind owns the key now
      return Fail(MakeError("cannot use the host key: %s", ssh_get_error(bind)));
    }
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
      return Fail(MakeError("pipe: %s", std::strerror(errno)));
    return ListenAll();
  }

  // Either every switch gets a listener on the same port or none stays open. With opts.port 0 the
  // first address might get 40001, and the others must then bind 40001 too; if one finds it in
  // use, all are closed and the search starts over with a new port, for at most 21 attempts. A
  // fixed port is tried once.
  Result<void> ListenAll() {
    for (int attempt = 0;; ++attempt) {
      port = opts.port;
      int err = 0;
      Result<void> result = Ok();
      for (auto& sw : switches) {
        auto fd = Listen(sw->address(), port, &err);
        if (!fd) {
          result = Fail(fd.error());
          break;
        }
        if (port == 0) port = LocalPort(*fd);
        listeners.push_back({*fd, sw.get()});
      }
      if (result) return result;
      for (const Listener& l : listeners) close(l.fd);
      listeners.clear();
      // The ephemeral port picked on the first address may be taken on another.
      if (opts.port != 0 || err != EADDRINUSE || attempt == 20) return result;
    }
  }

  void AcceptLoop() {
    std::vector<pollfd> fds;
    for (const Listener& l : listeners) fds.push_back({l.fd, POLLIN, 0});
    // The wake pipe goes last, so fds[i] and listeners[i] belong together and back() is the stop
    // signal.
    fds.push_back({wake[0], POLLIN, 0});
    for (;;) {
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds.back().revents) return;
      for (size_t i = 0; i < listeners.size(); ++i) {
        if (!fds[i].revents) continue;
        int cfd = accept4(listeners[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd >= 0) StartConnection(cfd, listeners[i].sw);
      }
      // Finished connections are joined here, after new ones have been taken, so a finished thread
      // may wait in the list until the next client arrives.
      Reap();
    }
  }

  // Runs on the accept thread and leaves the key exchange to the new thread, so a slow client does
  // not hold up the others.
  void StartConnection(int cfd, Switch* sw) {
    ssh_session session = ssh_new();
    if (!session || ssh_bind_accept_fd(bind, session, cfd) != SSH_OK) {
      if (session) ssh_free(session);
      close(cfd);
      return;
    }
    // Held until the entry has its thread, so nobody who takes mu sees a half-filled Conn. The
    // stopped test refuses a client accepted while Stop was beginning.
    std::lock_guard lock(mu);
    if (stopped) {
      ssh_free(session);  // closes cfd
      return;
    }
    Conn& c = conns.emplace_back();
    c.fd = cfd;
    c.thread = std::thread([this, &c, session, sw] {
      Serve(session, *sw, c);
      // Set last, after Serve has released mu, so Reap can join the thread with mu held and not
      // deadlock.
      c.done = true;
    });
  }

  void Reap() {
    std::lock_guard lock(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      it = conns.erase(it);
    }
  }

  // Authentication, channel and subsystem, then the NETCONF session.
  void Serve(ssh_session session, Switch& sw, Conn& conn) {
    ssh_channel channel = nullptr;
    if (ssh_handle_key_exchange(session) == SSH_OK) channel = Authenticate(session, sw);
    if (channel) {
      ChannelStream stream(channel, ssh_get_fd(session), ctx);
      ServeSession(sw, stream, ctx);
      Drain(channel);
      ssh_channel_close(channel);
      ssh_channel_free(channel);
    }
    {
      // Must come before the session closes the socket: the system may reuse the number at once,
      // and Stop would then shut down a stranger's descriptor.
      std::lock_guard lock(mu);
      conn.fd = -1;
    }
    ssh_disconnect(session);
    ssh_free(session);
  }

  // Runs the message loop until the "netconf" subsystem is open; returns its
  // channel, or nullptr when the client failed or gave up.
  ssh_channel Authenticate(ssh_session session, Switch& sw) {
    bool authed = false;
    int failures = 0;
    ssh_channel channel = nullptr;
    // Each message gets one reply and is freed before the loop goes on or returns. A null message
    // means the connection ended.
    while (ssh_message msg = ssh_message_get(session)) {
      int type = ssh_message_type(msg), sub = ssh_message_subtype(msg);
      bool done = false;
      if (type == SSH_REQUEST_AUTH && sub == SSH_AUTH_METHOD_PASSWORD && !authed) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        const char* password = ssh_message_auth_password(msg);
#pragma GCC diagnostic pop
        const char* user = ssh_message_auth_user(msg);
        if (sw.CheckPassword(user ? user : "", password ? password : "")) {
          authed = true;
          ssh_message_auth_reply_success(msg, 0);
        } else {
          ++failures;
          ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PASSWORD);
          ssh_message_reply_default(msg);
        }
      } else if (type == SSH_REQUEST_AUTH) {
        ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PASSWORD);
        ssh_message_reply_default(msg);
      } else if (authed && !channel && type == SSH_REQUEST_CHANNEL_OPEN &&
                 sub == SSH_CHANNEL_SESSION) {
        channel = ssh_message_channel_request_open_reply_accept(msg);
      } else if (channel && type == SSH_REQUEST_CHANNEL && sub == SSH_CHANNEL_REQUEST_SUBSYSTEM &&
                 std::string_view(ssh_message_channel_request_subsystem(msg)) == "netconf") {
        ssh_message_channel_request_reply_success(msg);
        done = true;
      } else {
        ssh_message_reply_default(msg);
      }
      ssh_message_free(msg);
      if (done) return channel;
      // The sixth wrong password ends the connection.
      if (failures >= 6) break;
    }
    if (channel) ssh_channel_free(channel);
    return nullptr;
  }

  // After close-session: wait briefly for the client to close its end, so
  // our close does not race the reply still in flight.
  void Drain(ssh_channel channel) {
    char buf[4096];
    // Waits at most about 2 seconds, 20 reads of 100 ms, and discards what arrives.
    for (int i = 0; i < 20 && !ctx.done(); ++i) {
      int n = ssh_channel_read_timeout(channel, buf, sizeof buf, 0, 100);
      if (n == SSH_ERROR || ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel)) return;
    }
  }

  void Stop() {
    {
      std::lock_guard lock(mu);
      // Later calls return at once, so the destructor may follow an explicit Stop.
      if (stopped) return;
      stopped = true;
    }
    ctx.Cancel();
    if (wake[1] >= 0) (void)!write(wake[1], "x", 1);
    // The accept thread uses listeners without a lock and is the only one to add connections, so
    // it must be gone before either list is taken apart.
    if (accept_thread.joinable()) accept_thread.join();
    for (const Listener& l : listeners) close(l.fd);
    listeners.clear();
    {
      std::lock_guard lock(mu);
      // Threads still in key exchange or login do not look at the context; shutting their socket
      // down is what ends their wait.
      for (Conn& c : conns)
        if (c.fd >= 0) shutdown(c.fd, SHUT_RDWR);
    }
    // Done without mu, which each Serve still takes on its way out; holding it here would
    // deadlock.
    for (Conn& c : conns) c.thread.join();
    conns.clear();
  }
};

SwitchSim::SwitchSim(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SwitchSim::~SwitchSim() { Stop(); }

// Returns once the listeners are open, so clients can connect straight away and port() is the real
// one. setup runs on each switch before that, so no session sees it half filled. On failure no
// thread has been started.
Result<std::unique_ptr<SwitchSim>> SwitchSim::Start(
    std::vector<SwitchConfig> switches, FleetOptions opts,
    const std::function<Result<void>(Switch&)>& setup) {
  if (switches.empty()) return Fail(Error("no switches to simulate"));
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  for (SwitchConfig& cfg : switches) {
    // Addresses must be unique: all switches share a port, and at() finds them by address. The
    // comparison is on the text as given.
    for (const auto& sw : impl->switches)
      if (sw->address() == cfg.address)
        return Fail(MakeError("switch address %s given twice", cfg.address));
    auto sw = std::make_unique<Switch>(std::move(cfg));
    if (impl->opts.change_sink) sw->SetChangeSink(impl->opts.change_sink);
    if (setup)
      if (auto r = setup(*sw); !r)
        return Fail(MakeError("switch %s: %w", sw->address(), r.error()));
    impl->switches.push_back(std::move(sw));
  }
  if (auto r = impl->Open(); !r) return Fail(r.error());
  // Impl stays at the same place on the heap when its unique_ptr moves, so the thread can keep the
  // raw pointer.
  Impl* raw = impl.get();
  raw->accept_thread = std::thread([raw] { raw->AcceptLoop(); });
  return std::unique_ptr<SwitchSim>(new SwitchSim(std::move(impl)));
}

int SwitchSim::port() const { return impl_->port; }

// An unknown address aborts the process. The reference holds until the SwitchSim is destroyed,
// even after Stop.
Switch& SwitchSim::at(std::string_view address) {
  for (auto& sw : impl_->switches)
    if (sw->address() == address) return *sw;
  std::fprintf(stderr, "switch-sim: no switch at %.*s\n", static_cast<int>(address.size()),
               address.data());
  std::abort();
}

std::vector<Switch*> SwitchSim::switches() {
  std::vector<Switch*> out;
  for (auto& sw : impl_->switches) out.push_back(sw.get());
  return out;
}

std::string SwitchSim::KnownHostsLine(std::string_view address) const {
  return KnownHostsName(address, impl_->port) + " " + impl_->host_key.type + " " +
         impl_->host_key.base64;
}

Result<void> SwitchSim::WriteKnownHosts(const std::string& path) const {
  std::string text;
  for (const auto& sw : impl_->switches) text += KnownHostsLine(sw->address()) + "\n";
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // Closed before the test so that a failed flush is noticed as well as a failed open.
  out.close();
  if (!out) return Fail(MakeError("cannot write %s", path));
  chmod(path.c_str(), 0600);
  return Ok();
}

// Builds a line for host with a freshly made key that no server here uses, so a client given this
// line finds that the host key does not match.
Result<std::string> SwitchSim::ForeignKnownHostsLine(std::string_view host, int port) {
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK)
    return Fail(Error("cannot generate a key"));
  auto pub = PublicKeyOf(key);
  ssh_key_free(key);
  if (!pub) return Fail(pub.error());
  return KnownHostsName(host, port) + " " + pub->type + " " + pub->base64;
}

void SwitchSim::Stop() { impl_->Stop(); }

}  // namespace qos::switchsim
