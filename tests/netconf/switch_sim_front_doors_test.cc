// The simulated switch's front doors. SSH, seen by a plain libssh client: one
// port for many addresses, host keys and known_hosts lines, passwords, the
// netconf subsystem, and a Stop that leaves nothing behind. The switch-sim
// program: a fleet from a scenario until SIGTERM, and one session on
// stdin/stdout.
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netconf/namespaces.h"
#include "switch-sim/switch_sim.h"

namespace qos::switchsim {
namespace {

namespace fs = std::filesystem;

// Owns one fresh directory under /tmp and deletes the whole tree when it goes out of scope, so it
// has to outlive whatever still reads or writes files in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so this must be a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/switch_sim_ssh_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  // An empty name gives the directory itself with a trailing slash; the program tests pass that as
  // the working directory.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A bare SSH client on libssh, speaking end-of-message framed NETCONF.
class Client {
 public:
  Client() : s_(ssh_new()) {}
  ~Client() {
    // The channel belongs to the session, so it is released while the session still exists. It is
    // null when OpenSubsystem was not reached.
    if (ch_) ssh_channel_free(ch_);
    ssh_disconnect(s_);
    ssh_free(s_);
  }

  // Ends after the key exchange: the server's host key is known by then, but nobody has checked it
  // or logged in. KnownState and Login are separate steps so that a test can stop between them.
  bool Connect(const std::string& host, int port) {
    int verbosity = 0;
    long timeout = 10;
    ssh_options_set(s_, SSH_OPTIONS_HOST, host.c_str());
    ssh_options_set(s_, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s_, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    // libssh reads these values through untyped pointers, the port as an int and the timeout as a
    // long in seconds, so the variables' types matter.
    ssh_options_set(s_, SSH_OPTIONS_TIMEOUT, &timeout);
    return ssh_connect(s_) == SSH_OK;
  }
  // ssh_session_is_known_server against this file.
  ssh_known_hosts_e KnownState(const std::string& known_hosts) {
    ssh_options_set(s_, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str());
    // Needs a finished key exchange, so call it only after Connect succeeded.
    return ssh_session_is_known_server(s_);
  }
  bool Login(const std::string& user, const std::string& password) {
    ssh_options_set(s_, SSH_OPTIONS_USER, user.c_str());
    // The null user name makes libssh take the one set in the options just above.
    return ssh_userauth_password(s_, nullptr, password.c_str()) == SSH_AUTH_SUCCESS;
  }
  // Call after Login. False covers both a channel that would not open and a subsystem the server
  // turned down.
  bool OpenSubsystem(const char* name = "netconf") {
    ch_ = ssh_channel_new(s_);
    return ssh_channel_open_session(ch_) == SSH_OK &&
           ssh_channel_request_subsystem(ch_, name) == SSH_OK;
  }
  // The next end-of-message framed message; "<closed>" when the channel ends.
  std::string Read() {
    char buf[4096];
    for (;;) {
      // One channel read may bring part of a message or several, so the buffer is searched before
      // more is read. With "a]]>]]>b" in in_, this call returns "a" and leaves "b" for the next.
      if (size_t end = in_.find("]]>]]>"); end != std::string::npos) {
        std::string msg = in_.substr(0, end);
        in_.erase(0, end + 6);
        return msg;
      }
      int n = ssh_channel_read_timeout(ch_, buf, sizeof buf, 0, 10000);
      // End of channel, an error and ten seconds of silence all come out as "<closed>".
      if (n <= 0) return "<closed>";
      in_.append(buf, n);
    }
  }
  void Send(const std::string& msg) {
    std::string framed = msg + "]]>]]>";
    ssh_channel_write(ch_, framed.data(), framed.size());
  }
  // Reads the server hello and answers with base 1.0 only.
  bool Hellos() {
    // Only a server's hello carries a session-id, so its absence means that something else arrived
    // or the channel ended.
    std::string hello = Read();
    if (hello.find("<session-id>") == std::string::npos) return false;
    // Offering base 1.1 as well could move the session to chunked framing, which Read and Send do
    // not speak.
    Send(std::string("<hello xmlns='") + kNsBase +
         "'><capabilities><capability>urn:ietf:params:netconf:base:1.0"
         "</capability></capabilities></hello>");
    return true;
  }
  // The message-id is fixed, so replies are matched by order alone: send one call, read one
  // message. Run Hellos first, or the server's hello would be taken for the reply.
  std::string Call(const std::string& inner) {
    Send(std::string("<rpc message-id='1' xmlns='") + kNsBase + "'>" + inner + "</rpc>");
    return Read();
  }
  // Hellos and one get of the product version.
  std::string Version() {
    if (!Hellos()) return "bad hello";
    std::string reply =
        Call(std::string("<get><filter type='subtree'><system xmlns='") + kNsSystem +
             "'><systemInfo><productVer/></systemInfo></system></filter></get>");
    // 12 is the length of "<productVer>". With the opening tag at 100 and the closing one at 117,
    // the result is the 5 characters from 112 on, as in "V-one".
    size_t a = reply.find("<productVer>"), b = reply.find("</productVer>");
    return a == std::string::npos || b == std::string::npos ? "no version: " + reply
                                                            : reply.substr(a + 12, b - a - 12);
  }

 private:
  ssh_session s_;
  ssh_channel ch_ = nullptr;
  std::string in_;
};

// Does not end the process: a failed start is recorded as a non-fatal failure and null is
// returned, so each caller asserts on the pointer before using it.
std::unique_ptr<SwitchSim> StartOrDie(std::vector<SwitchConfig> configs, FleetOptions opts = {}) {
  auto sim = SwitchSim::Start(std::move(configs), std::move(opts));
  EXPECT_TRUE(sim) << (sim ? "" : sim.error().text());
  return sim ? std::move(*sim) : nullptr;
}

// True takes a whole SSH key exchange, not just an accepted TCP connection.
bool PortOpen(const std::string& host, int port) {
  Client c;
  return c.Connect(host, port);
}

TEST(SwitchSimSshTest, OnePortManyAddresses) {
  auto sim = StartOrDie({{.address = "127.0.0.1", .product_ver = "V-one"},
                         {.address = "127.0.0.2", .product_ver = "V-two"},
                         {.address = "::1", .product_ver = "V-six"}});
  ASSERT_TRUE(sim);
  ASSERT_GT(sim->port(), 0);
  // Three sessions open at once, each answered by the switch of its address.
  std::vector<std::unique_ptr<Client>> clients;
  for (const char* host : {"127.0.0.1", "127.0.0.2", "::1"}) {
    auto c = std::make_unique<Client>();
    ASSERT_TRUE(c->Connect(host, sim->port())) << host;
    ASSERT_TRUE(c->Login("netconf", "netconf")) << host;
    ASSERT_TRUE(c->OpenSubsystem()) << host;
    clients.push_back(std::move(c));
  }
  // Asked in another order than the connections were made, so answers handed out by order of
  // arrival would not match.
  EXPECT_EQ(clients[2]->Version(), "V-six");
  EXPECT_EQ(clients[0]->Version(), "V-one");
  EXPECT_EQ(clients[1]->Version(), "V-two");
  // Version sends exactly one get, and the gets of the other two sessions must not be counted
  // here.
  EXPECT_EQ(sim->at("127.0.0.2").Rpcs("get").size(), 1u);
  // An address of the loopback net that no switch serves is not listened on.
  EXPECT_FALSE(PortOpen("127.0.0.3", sim->port()));
}

TEST(SwitchSimSshTest, KnownHostsLinesAndHostKeyFile) {
  TempDir dir;
  const std::string key_file = dir / "host_key";
  std::string first_line;
  for (int round = 0; round < 2; ++round) {
    // The second round loads the key the first one generated and wrote.
    auto sim =
        StartOrDie({{.address = "127.0.0.1"}, {.address = "::1"}}, {.host_key_file = key_file});
    ASSERT_TRUE(sim);
    ASSERT_TRUE(sim->WriteKnownHosts(dir / "known_hosts"));
    std::string line = sim->KnownHostsLine("127.0.0.1");
    // rfind with position 0 matches only at the start of the line, so this is a prefix test.
    EXPECT_EQ(line.rfind("[127.0.0.1]:" + std::to_string(sim->port()) + " ssh-ed25519 AAAA", 0), 0u)
        << line;
    // Kept from the first space on, that is key type and key without the host name. The name
    // contains the port, which may differ between rounds because none is requested.
    if (round == 0) first_line = line.substr(line.find(' '));
    EXPECT_EQ(line.substr(line.find(' ')), first_line) << "same key after a restart";
    EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::group_read, fs::perms::none);

    for (const char* host : {"127.0.0.1", "::1"}) {
      Client ok;
      ASSERT_TRUE(ok.Connect(host, sim->port()));
      EXPECT_EQ(ok.KnownState(dir / "known_hosts"), SSH_KNOWN_HOSTS_OK) << host;
    }
    // A line for the same host and port with another key is a changed key.
    auto foreign = SwitchSim::ForeignKnownHostsLine("127.0.0.1", sim->port());
    ASSERT_TRUE(foreign);
    // The temporary stream closes at the end of this statement, so the line is on disk before
    // KnownState reads the file.
    std::ofstream(dir / "changed") << *foreign << "\n";
    Client changed;
    ASSERT_TRUE(changed.Connect("127.0.0.1", sim->port()));
    EXPECT_EQ(changed.KnownState(dir / "changed"), SSH_KNOWN_HOSTS_CHANGED);
  }
  // Port 22 leaves the address bare; another port puts it in brackets with the port after it,
  // which also keeps an IPv6 address apart from the port.
  EXPECT_EQ(KnownHostsName("10.0.0.1", 22), "10.0.0.1");
  EXPECT_EQ(KnownHostsName("::1", 830), "[::1]:830");
}

TEST(SwitchSimSshTest, PasswordsAndSubsystem) {
  auto sim = StartOrDie({{.address = "127.0.0.1", .user = "admin", .password = "s3cret"}});
  ASSERT_TRUE(sim);
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    bool reject_all;
    bool ok;
  };
  // The wrong password is the right one less its last character, so a prefix comparison would be
  // caught. The wrong user is the name other tests log in with when none is configured.
  const Case cases[] = {
      {"right user and password", "admin", "s3cret", false, true},
      {"wrong password", "admin", "s3cre", false, false},
      {"wrong user", "netconf", "s3cret", false, false},
      {"empty password", "admin", "", false, false},
      {"the reject-password fault refuses the right one", "admin", "s3cret", true, false},
  };
  for (const Case& c : cases) {
    sim->at("127.0.0.1").ClearFaults();
    if (c.reject_all) sim->at("127.0.0.1").AddFault({.kind = FaultKind::kRejectPassword});
    // A new connection for each case, so that a refused attempt cannot affect the next one.
    Client client;
    ASSERT_TRUE(client.Connect("127.0.0.1", sim->port())) << c.name;
    EXPECT_EQ(client.Login(c.user, c.password), c.ok) << c.name;
  }
  // The last case leaves its reject-password fault in place, and the login below would fail with
  // it.
  sim->at("127.0.0.1").ClearFaults();
  Client sftp;
  ASSERT_TRUE(sftp.Connect("127.0.0.1", sim->port()));
  ASSERT_TRUE(sftp.Login("admin", "s3cret"));
  EXPECT_FALSE(sftp.OpenSubsystem("sftp"));
}

TEST(SwitchSimSshTest, StopEndsEverySessionAndClosesThePort) {
  auto sim = StartOrDie({{.address = "127.0.0.1"}});
  ASSERT_TRUE(sim);
  const int port = sim->port();
  // The fault names only get, so login and the hello exchange still work and the session gets
  // stuck exactly at Version's call.
  sim->at("127.0.0.1").AddFault({.kind = FaultKind::kHang, .operations = {"get"}});
  Client hung, idle;
  ASSERT_TRUE(hung.Connect("127.0.0.1", port));
  ASSERT_TRUE(hung.Login("netconf", "netconf"));
  ASSERT_TRUE(hung.OpenSubsystem());
  std::string version;
  // Version blocks until the session ends, so it runs on its own thread. Until the join, hung and
  // version belong to that thread.
  std::thread waiter([&] { version = hung.Version(); });
  // Waits up to 3000 times 10 ms, about 30 seconds, for the get to be recorded; stopping earlier
  // would not test a session stuck inside a call.
  for (int i = 0; i < 3000 && sim->at("127.0.0.1").Rpcs().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (sim->at("127.0.0.1").Rpcs().empty()) {
    sim->Stop();
    // FAIL returns from the test, and destroying a thread that is still joinable terminates the
    // process. Stop comes first so that the blocked read can end.
    waiter.join();
    FAIL() << "the get never arrived: " << version;
  }
  ASSERT_TRUE(idle.Connect("127.0.0.1", port));  // connected, never authenticates

  sim->Stop();  // joins the hung session's and the idle connection's threads
  waiter.join();
  // The prefix shows that the hellos went through and only the reply to the get is missing; a
  // failed hello would read "bad hello".
  EXPECT_EQ(version, "no version: <closed>");
  EXPECT_FALSE(PortOpen("127.0.0.1", port));
  sim->Stop();  // idempotent

  // The port is free again at once.
  auto again = StartOrDie({{.address = "127.0.0.1"}}, {.port = port});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port(), port);
}

TEST(SwitchSimSshTest, RefusedFleets) {
  struct Case {
    const char* name;
    std::vector<SwitchConfig> configs;
    const char* error;
  };
  const Case cases[] = {
      {"not loopback", {{.address = "192.0.2.1"}}, "192.0.2.1 is not a loopback address"},
      {"not an address", {{.address = "switch1"}}, "switch1 is not an IP address"},
      {"twice the same",
       {{.address = "127.0.0.1"}, {.address = "127.0.0.1"}},
       "switch address 127.0.0.1 given twice"},
      {"none", {}, "no switches to simulate"},
  };
  for (const Case& c : cases) {
    // Calls Start directly, because StartOrDie would record the expected refusal as a test
    // failure.
    auto sim = SwitchSim::Start(c.configs);
    ASSERT_FALSE(sim) << c.name;
    EXPECT_EQ(sim.error().text(), c.error) << c.name;
  }
}

// ---- The switch-sim program ----------------------------------------------------------------

const std::string kProgram = std::string(QOS_BINARY_DIR) + "/switch-sim";

// The file names are relative, and the program runs inside the test's temporary directory, so the
// key and known_hosts files end up there.
constexpr const char* kScenario = R"(hostKeyFile: key
knownHostsFile: kh
switches:
  - {address: 127.0.0.1, productVer: P1}
  - {address: 127.0.0.2, productVer: P2}
)";

// The interface is fixed and only the cir varies, so the tests can predict the exact change line
// the program prints.
std::string EditRateLimit(const std::string& cir) {
  return std::string("<edit-config><target><running/></target><config><qos xmlns='") + kNsQos +
         "'><qosIfQoss><qosIfLrs><qosIfLr><ifName>100GE1/0/1</ifName><cir>" + cir +
         "</cir></qosIfLr></qosIfLrs></qosIfQoss></qos></config></edit-config>";
}

// A child process with its standard streams on pipes, run in `dir`.
class Program {
 public:
  Program(const std::string& dir, std::vector<std::string> args) {
    int in[2], out[2], err[2];
    // A plain | runs all three calls, and a single -1 among them makes the result non-zero.
    EXPECT_EQ(pipe(in) | pipe(out) | pipe(err), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      // The originals go once they are duplicated. If the child kept in[1], its own stdin could
      // never reach end of file.
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      if (chdir(dir.c_str()) != 0) _exit(127);
      std::vector<char*> argv{const_cast<char*>(kProgram.c_str())};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(kProgram.c_str(), argv.data());
      // Reached only if execv failed. _exit skips the exit handlers and buffered output that the
      // child copied from the test process.
      _exit(127);
    }
    // The parent drops the child's ends. While it held out[1] or err[1], reading to the end of
    // those pipes would never finish.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = fdopen(out[0], "r");
    err_ = fdopen(err[0], "r");
  }
  ~Program() {
    // Covers a test that returned early on a failed assertion. The flag prevents signalling a pid
    // that was already reaped and may have been reused.
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (in_ >= 0) close(in_);
    fclose(out_);
    fclose(err_);
  }
  void Write(const std::string& s) {
    ASSERT_EQ(write(in_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // Blocks until a full line or the end of output; the newline stays in the result.
  std::string Line() {
    char buf[4096];
    return fgets(buf, sizeof buf, out_) ? std::string(buf) : "<eof>";
  }
  // Returns only once the write end is closed, in practice when the program exits, so call it on a
  // program that is going to end.
  static std::string All(FILE* f) {
    std::string s;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    return s;
  }
  std::string Out() { return All(out_); }
  std::string Err() { return All(err_); }
  void Signal(int sig) { kill(pid_, sig); }
  // The exit status; -1 when killed by a signal.
  int Wait() {
    int st = 0;
    waitpid(pid_, &st, 0);
    waited_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
  int in_ = -1;
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
};

class SwitchSimProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test tries to run a program
    // that is not there.
    if (!fs::exists(kProgram)) GTEST_FAIL() << kProgram << " is not built";
    std::ofstream(dir_ / "s.yaml") << kScenario;
  }
  TempDir dir_;
};

TEST_F(SwitchSimProgramTest, ServesAScenarioUntilSigterm) {
  Program sim(dir_ / "", {"--scenario", "s.yaml", "--port", "0", "--print-changes"});
  std::string first = sim.Line();
  int port = 0;
  // Waiting for this line also synchronises the test with the program: port 0 lets the system
  // choose, and the number is learned from here.
  ASSERT_EQ(std::sscanf(first.c_str(), "switch-sim: listening on port %d for", &port), 1) << first;
  // sscanf stops checking after the number, so the whole line is rebuilt with the parsed port and
  // compared, including the address list.
  EXPECT_EQ(first,
            "switch-sim: listening on port " + std::to_string(port) + " for 127.0.0.1 127.0.0.2\n");
  EXPECT_TRUE(fs::exists(dir_ / "key"));

  Client c;
  ASSERT_TRUE(c.Connect("127.0.0.2", port));
  EXPECT_EQ(c.KnownState(dir_ / "kh"), SSH_KNOWN_HOSTS_OK);
  ASSERT_TRUE(c.Login("netconf", "netconf"));
  ASSERT_TRUE(c.OpenSubsystem());
  EXPECT_EQ(c.Version(), "P2");
  EXPECT_NE(c.Call(EditRateLimit("5")).find("<ok/>"), std::string::npos);
  EXPECT_EQ(sim.Line(), "[127.0.0.2] qos: qosIfLr 100GE1/0/1 added cir 5\n");

  sim.Signal(SIGTERM);
  // Status 0 means the program handled SIGTERM and exited by itself; death by the signal would
  // give -1.
  EXPECT_EQ(sim.Wait(), 0);
  EXPECT_FALSE(PortOpen("127.0.0.2", port));
}

TEST_F(SwitchSimProgramTest, OneSessionOnStdio) {
  Program sim(dir_ / "",
              {"--stdio", "--scenario", "s.yaml", "--switch", "127.0.0.2", "--print-changes"});
  const std::string rpc = std::string("<rpc message-id='7' xmlns='") + kNsBase + "'>";
  // All three messages go out in one write, before any reply is read, so the program has to split
  // its input at the terminators itself. Stdin stays open afterwards, so close-session must end
  // the program, not end of file.
  sim.Write(std::string("<hello xmlns='") + kNsBase +
            "'><capabilities><capability>urn:ietf:params:netconf:base:1.0"
            "</capability></capabilities></hello>]]>]]>" +
            rpc + EditRateLimit("6") + "</rpc>]]>]]>" + rpc + "<close-session/></rpc>]]>]]>");
  std::string out = sim.Out();  // to the end: the program ends after close-session
  EXPECT_EQ(sim.Wait(), 0);
  EXPECT_NE(out.find("<session-id>1</session-id>"), std::string::npos) << out;
  size_t ok1 = out.find("message-id=\"7\"><ok/></rpc-reply>]]>]]>");
  ASSERT_NE(ok1, std::string::npos) << out;
  // The edit and the close-session share id 7 and have identical replies, so the second is
  // searched for from just past the start of the first.
  EXPECT_NE(out.find("message-id=\"7\"><ok/></rpc-reply>]]>]]>", ok1 + 1), std::string::npos)
      << out;
  // In this mode stdout carries the NETCONF session, so change lines are expected on stderr; the
  // fleet test reads them from stdout.
  EXPECT_EQ(sim.Err(), "[127.0.0.2] qos: qosIfLr 100GE1/0/1 added cir 6\n");
}

TEST_F(SwitchSimProgramTest, BadInvocations) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  // Status 2 stands for a wrong command line, 1 for arguments that parse but cannot be carried
  // out.
  const Case cases[] = {
      {{}, 2, "usage: switch-sim"},
      {{"--scenario", "missing.yaml"}, 1, "switch-sim: cannot read scenario missing.yaml\n"},
      {{"--stdio", "--scenario", "s.yaml", "--switch", "127.0.0.9"},
       1,
       "switch-sim: no switch 127.0.0.9 in the scenario\n"},
  };
  for (const Case& c : cases) {
    Program sim(dir_ / "", c.args);
    std::string err = sim.Err();
    EXPECT_EQ(sim.Wait(), c.status) << err;
    // Compared as a prefix, since the usage text may continue after the words given in the table.
    EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
  }
}

}  // namespace
}  // namespace qos::switchsim
