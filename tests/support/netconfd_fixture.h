// A test fixture around a running netconfd peer: the agent's manager and a
// bare session to it, on the peer's port, user and known_hosts. Header only,
// so the support library needs no NETCONF code; the tests that include it
// link the agent's netconf library.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "netconf/manager.h"
#include "netconf/session.h"
#include "netconf/ssh_transport.h"
#include "support/netconfd_peer.h"

namespace qos::testing {

class NetconfdFixture : public ::testing::Test {
 protected:
  // Skips the test where netconfd cannot run here.
  void StartPeer(const NetconfdOptions& options) {
    if (std::string why = NetconfdPeer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto peer = NetconfdPeer::Start(options);
    ASSERT_TRUE(peer) << peer.error().text();
    peer_ = std::move(*peer);
    opts_.known_hosts_file = peer_->KnownHostsFile();
    opts_.rpc_timeout = std::chrono::seconds(10);
  }

  std::unique_ptr<NetconfManager> Manager() {
    auto m = NewNetconfManager("127.0.0.1", peer_->port(), peer_->User(), peer_->Password(), opts_);
    EXPECT_TRUE(m) << m.error().text() << "\n" << peer_->SshdLog();
    return m ? std::move(*m) : nullptr;
  }
  std::unique_ptr<NetconfSession> Session() {
    auto t = DialSsh({.host = "127.0.0.1",
                      .port = peer_->port(),
                      .username = peer_->User(),
                      .password = peer_->Password(),
                      .known_hosts_file = peer_->KnownHostsFile()});
    EXPECT_TRUE(t) << t.error().text();
    if (!t) return nullptr;
    auto s = NetconfSession::Open(std::move(*t), opts_.rpc_timeout);
    EXPECT_TRUE(s) << s.error().text();
    return s ? std::move(*s) : nullptr;
  }

  std::unique_ptr<NetconfdPeer> peer_;
  NetconfOptions opts_;
};

}  // namespace qos::testing
