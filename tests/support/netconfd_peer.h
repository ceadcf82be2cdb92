// Debian's netconfd (yuma123) behind OpenSSH's sshd on a loopback port: a
// NETCONF server nobody here wrote, which checks every edit against YANG
// modules.
//
// sshd runs netconf-subsystem for the "netconf" subsystem; that connects to
// netconfd's UNIX socket in the peer's directory and names the SSH port it
// came in on, which netconfd accepts only when started with --port. Both
// servers run as a throw-away user (netconfd writes its work files in that
// user's home, the peer's directory), so the peer needs root to add the user
// and start sshd:
//
//   if (auto why = NetconfdPeer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
//   auto peer = NetconfdPeer::Start({.yang_dir = dir, .target = "candidate"});
//   ... DialSsh({.port = (*peer)->port(), .username = (*peer)->User(), ...}) ...
//
// netconfd reads the modules from a copy in the peer's directory (the build
// tree may be out of the user's reach). Every process is ended by its pid.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace qos::testing {

struct NetconfdOptions {
  std::string yang_dir;                 // every *.yang here is loaded with --module
  std::string target = "running";       // --target: running (writable-running) or candidate
  bool base10_only = false;             // --protocols=netconf1.0: end-of-message framing only
  std::vector<std::string> extra_args;  // more netconfd parameters
};

class NetconfdPeer {
 public:
  // Why the peer cannot run on this machine, or "" when it can.
  static std::string Unavailable();
  static Result<std::unique_ptr<NetconfdPeer>> Start(const NetconfdOptions& opts);
  // Stops netconfd and sshd, removes the user and the directory.
  ~NetconfdPeer();
  NetconfdPeer(const NetconfdPeer&) = delete;
  NetconfdPeer& operator=(const NetconfdPeer&) = delete;

  // Ends netconfd and starts it anew with other options: an empty running
  // datastore, sessions numbered from 1 again. sshd and the user stay.
  Result<void> Restart(const NetconfdOptions& opts);

  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  int port() const { return port_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  // An OpenSSH known_hosts file holding sshd's host key for [127.0.0.1]:port.
  std::string KnownHostsFile() const { return dir_ + "/known_hosts"; }
  // What netconfd logged so far (its refusals among it), and sshd's log.
  std::string NetconfdLog() const;
  std::string SshdLog() const;

 private:
  NetconfdPeer() = default;
  Result<void> Setup();
  Result<void> StartNetconfd(const NetconfdOptions& opts);
  void StopNetconfd();

  std::string dir_, user_, password_;
  bool user_added_ = false;
  int port_ = 0;
  pid_t sshd_ = -1;
  pid_t netconfd_ = -1;
  int runs_ = 0;  // netconfd starts so far: each logs to a file of its own
};

}  // namespace qos::testing
