// SSH client transport for NETCONF: one TCP connection, one session channel
// running the "netconf" subsystem.
//
// The switch's host key must be in the given OpenSSH known_hosts file (as
// "[host]:port" for ports other than 22; hashed entries work too, see
// netconf/known_hosts.h); a missing file, an unknown, a changed or a revoked
// key fails the dial before any password is sent. Only password
// authentication is tried. Neither ~/.ssh nor /etc/ssh is consulted.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "netconf/transport.h"

namespace qos {

// Key-exchange methods in order of preference, replacing libssh's defaults.
inline constexpr std::string_view kKeyExchangeMethods =
    "diffie-hellman-group-exchange-sha256,curve25519-sha256,curve25519-sha256@libssh.org,"
    "ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
    "diffie-hellman-group14-sha256,diffie-hellman-group14-sha1";

struct SshDialOptions {
  std::string host;  // name, IPv4 or IPv6 literal (no brackets)
  int64_t port = 22;
  std::string username;
  std::string password;
  std::string known_hosts_file;
  // Bound on everything from TCP connect to the open subsystem.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

// "host:port", with an IPv6 literal in brackets.
std::string JoinHostPort(std::string_view host, int64_t port);

// The name a known_hosts file gives host:port: "[host]:port", or the plain
// host on port 22.
std::string KnownHostsName(std::string_view host, int64_t port);

// How many times, in this process, a Read slept through its whole poll
// timeout (its backstop) although libssh already held stdout data or the end
// of the stream for it, with nothing new on the socket: a lost wake-up. Zero
// unless the read loop misses data that libssh took in on its own.
uint64_t SshLostWakeups();

// Connects, verifies the host key, authenticates and opens the subsystem.
// The returned transport owns the libssh session; destroying it closes the
// channel and the connection. When ctx ends first the dial stops there and
// fails with CallAbandoned's error.
Result<std::unique_ptr<Transport>> DialSsh(const SshDialOptions& opts,
                                           const Context& ctx = Context::Background());

}  // namespace qos
