// The agent's NETCONF client against software no one here wrote: Debian's
// OpenSSH sshd, started on a loopback port with its own configuration and a
// throw-away user, running the simulated switch's stdin/stdout engine as its
// "netconf" subsystem (or a server that writes its replies in pieces).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/strf.h"
#include "netconf/manager.h"
#include "netconf/namespaces.h"
#include "netconf/ssh_transport.h"

namespace qos {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  chmod(path.c_str(), 0644);
}

int FreeLoopbackPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

bool Accepts(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{.sin_family = AF_INET,
                .sin_port = htons(static_cast<uint16_t>(port)),
                .sin_addr = {htonl(INADDR_LOOPBACK)}};
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class SshdInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the test adds a throw-away user and runs sshd";
    const std::string built_sim = std::string(QOS_BINARY_DIR) + "/switch-sim";
    ASSERT_EQ(access(built_sim.c_str(), X_OK), 0)
        << "build the switch-sim target first: " << built_sim;
    ASSERT_EQ(access("/usr/sbin/sshd", X_OK), 0) << "openssh-server is not installed";

    char tmpl[] = "/tmp/qos-sshd-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);  // the subsystem runs as the test user and reads the scenario here
    // The test user may not reach the build tree (a checkout under a private
    // folder): the subsystem runs a copy kept here.
    const std::string sim = dir_ + "/switch-sim";
    ASSERT_EQ(Shell("install -m 755 '" + built_sim + "' '" + sim + "'"), 0);
    // sshd runs whatever command the file "subsystem" names, so a test can
    // change servers between sessions.
    WriteFile(dir_ + "/subsys", Strf("#!/bin/sh\nexec $(cat %s/subsystem)\n", dir_));
    chmod((dir_ + "/subsys").c_str(), 0755);
    SetSubsystem(sim + " --stdio --scenario " + dir_ + "/scenario.yaml");
    static int serial = 0;
    user_ = "qosnc" + std::to_string(getpid()) + "x" + std::to_string(++serial);
    password_ = "pw-" + std::to_string(getpid()) + "-x";
    ASSERT_EQ(Shell("useradd --no-create-home --home-dir " + dir_ + " --shell /bin/sh " + user_),
              0);
    user_added_ = true;
    ASSERT_EQ(Shell("echo '" + user_ + ":" + password_ + "' | chpasswd"), 0);

    ASSERT_EQ(Shell("ssh-keygen -q -t ed25519 -N '' -f " + dir_ + "/host_key"), 0);
    mkdir("/run/sshd", 0755);  // sshd's privilege-separation directory
    port_ = FreeLoopbackPort();
    WriteFile(dir_ + "/sshd_config", Strf(R"(Port %d
ListenAddress 127.0.0.1
HostKey %s/host_key
PidFile %s/sshd.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
PermitRootLogin no
AllowUsers %s
AuthorizedKeysFile none
StrictModes no
LogLevel DEBUG1
Subsystem netconf %s/subsys
)",
                                          port_, dir_, dir_, user_, dir_));
    SetScenario(false);
    WriteFile(dir_ + "/known_hosts",
              Strf("[127.0.0.1]:%d %s", port_, ReadFile(dir_ + "/host_key.pub")));

    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      const std::string conf = dir_ + "/sshd_config", log = dir_ + "/sshd.log";
      execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", conf.c_str(), "-E", log.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500 && !Accepts(port_); ++i) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        FAIL() << "sshd exited: " << ReadFile(dir_ + "/sshd.log");
      }
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(Accepts(port_)) << ReadFile(dir_ + "/sshd.log");
    opts_.known_hosts_file = dir_ + "/known_hosts";
    opts_.rpc_timeout = 10s;
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    // The user's last subsystem process may still be on its way out.
    for (int i = 0; user_added_ && i < 50 && Shell("userdel -f " + user_) != 0; ++i)
      std::this_thread::sleep_for(100ms);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void SetSubsystem(const std::string& command) { WriteFile(dir_ + "/subsystem", command); }

  // Each session's subsystem process reads the scenario afresh.
  void SetScenario(bool base10_only) {
    WriteFile(dir_ + "/scenario.yaml", Strf(R"(switches:
  - address: 127.0.0.1
    productVer: V200R019C10SPC800
    base10Only: %v
    chunkSize: 7
    rateLimits: [{ifName: 100GE1/0/1, cir: 10000000}]
)",
                                            base10_only));
  }

  std::string dir_, user_, password_;
  bool user_added_ = false;
  int port_ = 0;
  pid_t pid_ = -1;
  NetconfOptions opts_;
};

TEST_F(SshdInteropTest, ReadsAndWritesThroughSshdInBothFramings) {
  for (bool base10_only : {false, true}) {
    SetScenario(base10_only);
    auto m = NewNetconfManager("127.0.0.1", port_, user_, password_, opts_);
    ASSERT_TRUE(m) << m.error().text() << "\n" << ReadFile(dir_ + "/sshd.log");
    auto ver = (*m)->GetDeviceVersion();
    ASSERT_TRUE(ver) << ver.error().text();
    EXPECT_EQ(*ver, "V200R019C10SPC800");
    auto edit = (*m)->EditConfig(
        Strf("<qos xmlns=\"%s\"><qosIfQoss><qosIfLrs><qosIfLr><ifName>100GE1/0/2</ifName>"
             "<cir>2500</cir></qosIfLr></qosIfLrs></qosIfQoss></qos>",
             kNsQos));
    ASSERT_TRUE(edit) << edit.error().text();
    auto cfg =
        (*m)->GetConfig(Strf("<qos xmlns=\"%s\"><qosIfQoss><qosIfLrs/></qosIfQoss></qos>", kNsQos));
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_NE(cfg->find("<ifName>100GE1/0/1</ifName>"), std::string::npos) << *cfg;
    EXPECT_NE(cfg->find("<cir>2500</cir>"), std::string::npos) << *cfg;
    (*m)->Close();
  }
  // sshd settles on our first choice of key exchange, which neither its
  // own nor libssh's default order puts first.
  EXPECT_NE(
      ReadFile(dir_ + "/sshd.log").find("kex: algorithm: diffie-hellman-group-exchange-sha256"),
      std::string::npos);
}

// A server that writes every message in pieces with short gaps, and a line
// on stderr before each reply. libssh takes in at most 4 KB of the socket per
// read, so the stderr drain often completes a stdout packet, or takes in the
// next piece, and leaves the socket empty. The reader must go on at once, not
// after its poll backstop ran out with the data already inside libssh (that
// cost 200 ms in a quarter to a half of the exchanges).
TEST_F(SshdInteropTest, RepliesWrittenInPiecesNeverWaitForTheBackstop) {
  const std::string built = std::string(QOS_BINARY_DIR) + "/pieced-netconf";
  ASSERT_EQ(access(built.c_str(), X_OK), 0) << "build the pieced-netconf target first: " << built;
  ASSERT_EQ(Shell("install -m 755 '" + built + "' '" + dir_ + "/pieced-netconf'"), 0);
  const uint64_t lost_before = SshLostWakeups();
  int exchanges = 0;
  // Pieces, the longest gap (us) and the most padding (bytes) in the hello
  // and in each reply; chunked and end-of-message framing.
  for (const char* args :
       {"1 0 16000", "2 1000 10000 base10", "6 50 16000", "3 300 24000 base10"}) {
    SetSubsystem(dir_ + "/pieced-netconf " + args);
    auto m = NewNetconfManager("127.0.0.1", port_, user_, password_, opts_);
    ASSERT_TRUE(m) << args << ": " << m.error().text() << "\n" << ReadFile(dir_ + "/sshd.log");
    ++exchanges;
    for (int i = 0; i < 75; ++i, ++exchanges) {
      auto ver = (*m)->GetDeviceVersion();
      ASSERT_TRUE(ver) << args << ": " << ver.error().text();
      ASSERT_EQ(*ver, "V200R019C10SPC800");
    }
    (*m)->Close();
  }
  EXPECT_EQ(SshLostWakeups() - lost_before, 0u) << "in " << exchanges << " hellos and calls";
}

TEST_F(SshdInteropTest, WrongPasswordIsADialError) {
  auto m = NewNetconfManager("127.0.0.1", port_, user_, "not-" + password_, opts_);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(),
            Strf("拨号/握手失败: ssh: password authentication as %s refused by 127.0.0.1:%d", user_,
                 port_));
}

}  // namespace
}  // namespace qos
