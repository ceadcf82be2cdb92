// The SSH transport's reader wakes for every reply at once. libssh takes in
// at most 4 KB of the socket per read, so with a reply bigger than that the
// read that completes its packet is often the reader's drain of stderr, after
// which the socket is empty; a reader that then sleeps on the socket waits out
// its 200 ms poll backstop with the reply inside libssh. The transport counts
// such waits (SshLostWakeups); these tests run exchanges that provoke them and
// expect none. (interop_sshd_test does the same through OpenSSH's sshd.)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "netconf/manager.h"
#include "netconf/ssh_transport.h"
#include "switch-sim/switch_sim.h"

namespace qos {
namespace {

using namespace std::chrono_literals;
using switchsim::SwitchConfig;
using switchsim::SwitchSim;

TEST(SshWakeupTest, RepliesOverFourKilobytesNeverWaitForTheBackstop) {
  // The version is the padding: each get's reply carries it whole.
  struct Case {
    SwitchConfig sw;
    const char* what;
  } cases[] = {
      {{.address = "127.0.0.1", .product_ver = std::string(6000, 'v')}, "6 KB, chunked"},
      {{.address = "127.0.0.2", .product_ver = std::string(7500, 'v'), .base10_only = true},
       "7.5 KB, end-of-message"},
      {{.address = "127.0.0.3", .product_ver = std::string(15000, 'v'), .chunk_size = 700},
       "15 KB in 700-byte chunks"},
      {{.address = "127.0.0.4", .product_ver = std::string(30000, 'v'), .base10_only = true},
       "30 KB, end-of-message"},
  };
  std::vector<SwitchConfig> switches;
  for (const Case& c : cases) switches.push_back(c.sw);
  auto sim = SwitchSim::Start(switches);
  ASSERT_TRUE(sim) << sim.error().text();
  char tmpl[] = "/tmp/qos-wakeup-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  struct RemoveAll {
    std::string dir;
    ~RemoveAll() { std::filesystem::remove_all(dir); }
  } const temp{tmpl};
  NetconfOptions opts;
  opts.known_hosts_file = temp.dir + "/known_hosts";
  opts.rpc_timeout = 10s;
  ASSERT_TRUE((*sim)->WriteKnownHosts(opts.known_hosts_file));

  const uint64_t lost_before = SshLostWakeups();
  int exchanges = 0;
  for (const Case& c : cases) {
    auto m = NewNetconfManager(c.sw.address, (*sim)->port(), "netconf", "netconf", opts);
    ASSERT_TRUE(m) << c.what << ": " << m.error().text();
    for (int i = 0; i < 50; ++i, ++exchanges) {
      auto ver = (*m)->GetDeviceVersion();
      ASSERT_TRUE(ver) << c.what << ": " << ver.error().text();
      ASSERT_EQ(*ver, c.sw.product_ver) << c.what;
    }
    (*m)->Close();
  }
  EXPECT_EQ(SshLostWakeups() - lost_before, 0u) << "in " << exchanges << " calls";
}

}  // namespace
}  // namespace qos
