// A fleet of simulated switches behind libssh's server mode: one listening
// socket per switch address (127.0.0.1, 127.0.0.2, ..., ::1), all on one
// port; the switch is chosen by the address a connection arrives on. Password
// authentication, the "netconf" subsystem, one thread per connection.
//
//   auto sim = SwitchSim::Start({{.address = "127.0.0.1"}, {.address = "127.0.0.2"}});
//   (*sim)->WriteKnownHosts(dir + "/known_hosts");
//   (*sim)->at("127.0.0.2").AddFault({.kind = FaultKind::kHang});
//   ... NewNetconfManager("127.0.0.2", (*sim)->port(), "netconf", "netconf", opts) ...
//   (*sim)->Stop();  // or the destructor
//
// Only loopback addresses are served.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "switch-sim/switch.h"

namespace qos::switchsim {

struct FleetOptions {
  int port = 0;  // 0: an ephemeral port shared by every address
  // Host key (OpenSSH private key file): loaded when the file exists, else
  // generated (ed25519) and written there. Empty: generated, kept in memory.
  std::string host_key_file;
  // Where each applied change is printed ("[127.0.0.1] qos: ..."); none when empty.
  std::function<void(const std::string&)> change_sink;
};

class SwitchSim {
 public:
  // Builds the switches, calls `setup` on each (to load state before any
  // client can connect; may be empty), then listens.
  static Result<std::unique_ptr<SwitchSim>> Start(
      std::vector<SwitchConfig> switches, FleetOptions opts = {},
      const std::function<Result<void>(Switch&)>& setup = {});
  ~SwitchSim();  // Stop()

  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  int port() const;
  // The switch serving an address; aborts when there is none (a test bug).
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  Switch& at(std::string_view address);
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  std::vector<Switch*> switches();

  // "[127.0.0.2]:PORT ssh-ed25519 AAAA..." (no brackets on port 22).
  std::string KnownHostsLine(std::string_view address) const;
  // One line per switch, written with mode 0600.
  Result<void> WriteKnownHosts(const std::string& path) const;
  // A known_hosts line for host:port with a freshly generated key, unrelated
  // to any switch's key: what a client sees as a changed host key.
  static Result<std::string> ForeignKnownHostsLine(std::string_view host, int port);

  // Closes the listening sockets, drops every open session and joins every
  // thread. Idempotent.
  void Stop();

  class Impl;

 private:
  explicit SwitchSim(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "[host]:port" as known_hosts writes it (plain host on port 22).
std::string KnownHostsName(std::string_view host, int port);

}  // namespace qos::switchsim
