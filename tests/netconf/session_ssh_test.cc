// NetconfManager against the simulated switch over real SSH on loopback:
// both framings, dial and hello failures, time-outs, IPv6 and the version
// read; and the session against the simulator's engine with its replies cut
// at every byte position.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/strf.h"
#include "netconf/manager.h"
#include "netconf/namespaces.h"
#include "netconf/session.h"
#include "netconf/session_fakes.h"
#include "support/open_fds.h"
#include "support/temp_root.h"
#include "switch-sim/engine.h"
#include "switch-sim/switch_sim.h"

namespace qos {
namespace {

using namespace std::chrono_literals;
using switchsim::Fault;
using switchsim::FaultKind;
using switchsim::SwitchConfig;
using switchsim::SwitchSim;
using testing::FdsBackTo;
using testing::InstallMainLogInTempDir;
using testing::OpenFds;
using testing::ReadLogs;

// Each test gets its own simulator with four switches on separate loopback addresses, all reached
// through the one port that Dial takes from sim_. The directory and the main log belong to the
// whole suite, so Logged also sees lines that earlier tests wrote.
class SshTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir = InstallMainLogInTempDir(); }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir); }

  void SetUp() override {
    // Address .1 runs with the simulator's defaults, .2 has no version to report, .3 offers only
    // base:1.0 and so uses end-of-message framing, and .4 cuts its replies into 5-byte chunks.
    // Tests pick a behaviour by picking the address.
    std::vector<SwitchConfig> sw = {{.address = "127.0.0.1"},
                                    {.address = "127.0.0.2", .product_ver = ""},
                                    {.address = "127.0.0.3", .base10_only = true, .chunk_size = 0},
                                    {.address = "127.0.0.4", .chunk_size = 5}};
    auto sim = SwitchSim::Start(sw);
    ASSERT_TRUE(sim) << sim.error().text();
    sim_ = std::move(*sim);
    known_hosts_ = dir + "/known_hosts";
    // The same path is rewritten for each test, because a fresh simulator may have another port
    // and the entries name the port.
    ASSERT_TRUE(sim_->WriteKnownHosts(known_hosts_));
    opts_.known_hosts_file = known_hosts_;
    // This bounds a call that gets no reply. Options are handed over in Dial, so a test that wants
    // another value must set it before dialling.
    opts_.rpc_timeout = 5s;
  }
  void TearDown() override { sim_->Stop(); }

  Result<std::unique_ptr<NetconfManager>> Dial(const std::string& host,
                                               const std::string& password = "netconf") {
    return NewNetconfManager(host, sim_->port(), "netconf", password, opts_);
  }

  // Every line logged on the main log so far.
  static std::string MainLog() { return ReadLogs(dir, "main"); }
  // The match runs from the level tag to the newline, so the given text must be the whole message
  // up to the end of its line. A longer message that merely starts with it does not count.
  static bool Logged(const std::string& line) {
    return MainLog().find("[ERROR] " + line + "\n") != std::string::npos;
  }

  static inline std::string dir;
  std::unique_ptr<SwitchSim> sim_;
  std::string known_hosts_;
  NetconfOptions opts_;
};

TEST_F(SshTest, ReadsWritesAndClosesInEitherFraming) {
  // These three addresses cover chunked framing with default chunks, end-of-message framing and
  // 5-byte chunks. The same calls must give the same results in each.
  for (const char* addr : {"127.0.0.1", "127.0.0.3", "127.0.0.4"}) {
    auto& sw = sim_->at(addr);
    auto m = Dial(addr);
    ASSERT_TRUE(m) << addr << ": " << m.error().text();
    auto ver = (*m)->GetDeviceVersion();
    ASSERT_TRUE(ver) << ver.error().text();
    EXPECT_EQ(*ver, "V200R019C10SPC800");

    // The fragment is kept in a variable because the recorded edit-config is searched for it byte
    // for byte further down, which shows that EditConfig passes it through unaltered.
    const std::string lr = Strf(
        "<qos xmlns=\"%s\"><qosIfQoss><qosIfLrs><qosIfLr><ifName>10GE1/0/1</ifName><cir>1000</cir>"
        "</qosIfLr></qosIfLrs></qosIfQoss></qos>",
        kNsQos);
    auto edited = (*m)->EditConfig(lr);
    ASSERT_TRUE(edited) << edited.error().text();
    auto cfg = (*m)->GetConfig(Strf("<qos xmlns=\"%s\"><qosIfQoss/></qos>", kNsQos));
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_NE(cfg->find("<cir>1000</cir>"), std::string::npos) << *cfg;
    (*m)->Close();
    (*m)->Close();  // a second close does nothing

    // Four rpcs for five calls: the hello is not recorded as an rpc, and the second Close must not
    // send another close-session.
    auto rpcs = sw.Rpcs();
    ASSERT_EQ(rpcs.size(), 4u) << addr;
    const char* ops[] = {"get", "edit-config", "get-config", "close-session"};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(rpcs[i].operation, ops[i]);
      // Message ids start at 1 in each session and rise by one per call, so get carries "1" and
      // close-session carries "4".
      EXPECT_EQ(rpcs[i].message_id, std::to_string(i + 1));
    }
    EXPECT_NE(
        rpcs[1].xml.find(
            "<target><running/></target><default-operation>merge</default-operation><config>" + lr +
            "</config>"),
        std::string::npos)
        << rpcs[1].xml;
    EXPECT_NE(rpcs[2].xml.find("<source><running/></source><filter type=\"subtree\">"),
              std::string::npos);
    // The manager object outlives its session. A call after Close must come back with an error
    // instead of crashing or waiting for the time-out.
    auto after = (*m)->Get("");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text(), "netconf session is closed");
  }
}

TEST_F(SshTest, DeviceVersion) {
  // One row is one dial and one version read. With `log` left null the main log is not checked,
  // which says nothing about whether a line was written.
  struct Case {
    const char* addr;
    std::optional<Fault> fault;
    const char* want;  // version, or the error text when `fails`
    bool fails = false;
    const char* log = nullptr;  // expected ERROR line
  };
  // The two rpc-error rows differ in severity: a warning leaves the version readable, while the
  // row that keeps the default severity makes the call fail. In the empty-data row nothing follows
  // "raw: " because there was no content to quote.
  const Case cases[] = {
      {"127.0.0.1", std::nullopt, "V200R019C10SPC800"},
      {"127.0.0.2", std::nullopt, ""},  // systemInfo without productVer
      {"127.0.0.1", Fault{.kind = FaultKind::kEmptyData}, "xml decode: EOF, raw: ", true},
      {"127.0.0.1",
       Fault{.kind = FaultKind::kRpcError,
             .operations = {"get"},
             .error = {.type = "application",
                       .tag = "operation-failed",
                       .severity = "warning",
                       .message = "w"}},
       "V200R019C10SPC800"},
      {"127.0.0.1",
       Fault{.kind = FaultKind::kRpcError,
             .operations = {"get"},
             .error = {.type = "application", .tag = "operation-failed", .message = "device busy"}},
       "netconf error: application operation-failed: device busy", true,
       "Failed to get GetDeviceVersion: netconf error: application operation-failed: device busy"},
  };
  for (const auto& c : cases) {
    auto& sw = sim_->at(c.addr);
    sw.ClearFaults();
    if (c.fault) sw.AddFault(*c.fault);
    auto m = Dial(c.addr);
    ASSERT_TRUE(m) << m.error().text();
    auto ver = (*m)->GetDeviceVersion();
    if (c.fails) {
      ASSERT_FALSE(ver) << c.want;
      EXPECT_EQ(ver.error().text(), c.want);
    } else {
      ASSERT_TRUE(ver) << ver.error().text();
      EXPECT_EQ(*ver, c.want);
    }
    if (c.log) {
      EXPECT_TRUE(Logged(c.log)) << MainLog();
    }
    // The request is recorded even when the call is made to fail, so at(0) exists in every row.
    // Asking for "get" only also skips a close-session that the previous row's manager may send on
    // destruction, after ClearRpcs has run.
    auto filter = sw.Rpcs("get").at(0).xml;
    EXPECT_NE(filter.find(Strf(
                  "<get><filter type=\"subtree\"><system xmlns=\"%s\"><systemInfo><productVer/>"
                  "</systemInfo></system></filter></get>",
                  kNsSystem)),
              std::string::npos)
        << filter;
    sw.ClearFaults();
    sw.ClearRpcs();
  }
}

TEST_F(SshTest, DialFailuresAreDialErrors) {
  // Taken after SetUp, so the simulator's own descriptors are part of the count. Whatever is above
  // it at the end was leaked by a failed dial.
  const int baseline = OpenFds();
  // A known_hosts line for the right address and port but with a key the simulator does not use,
  // which is how a changed host key looks to the client.
  auto other = SwitchSim::ForeignKnownHostsLine("127.0.0.1", sim_->port());
  ASSERT_TRUE(other);
  auto write = [&](const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  };
  const std::string unknown = dir + "/kh_unknown", changed = dir + "/kh_changed";
  write(unknown, sim_->KnownHostsLine("127.0.0.2") + "\n");  // another host's entry only
  write(changed, *other + "\n");

  // A refused port: bound, then closed before dialling.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel pick a free port, and getsockname then reads back which one it was.
  // This avoids clashes with fixed port numbers.
  sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const int closed_port = ntohs(a.sin_port);
  // A port that completes TCP connects but never speaks SSH: listening,
  // never accepting.
  ASSERT_EQ(listen(s, 4), 0);
  // The port belongs to s, which is listening by now and stays open until the end of the test. The
  // kernel completes the TCP connect from the backlog, and then no SSH banner ever arrives.
  const int silent_port = closed_port;
  int closed = socket(AF_INET, SOCK_STREAM, 0);
  // getsockname has stored the port of s in this structure. Without the reset the second bind
  // would ask for a port already in use and fail.
  a.sin_port = 0;
  ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  getsockname(closed, reinterpret_cast<sockaddr*>(&a), &len);
  const int refused_port = ntohs(a.sin_port);
  // With its only socket gone the port refuses connections at once. s is still open, so the
  // refused and the silent port are different numbers.
  close(closed);

  // This is how known_hosts names a host on a port other than 22: the address in brackets, a colon
  // and the port.
  const std::string name = "[127.0.0.1]:" + std::to_string(sim_->port());
  struct Case {
    std::string host;
    std::string password = "netconf";
    std::string known_hosts;
    int port = 0;  // 0: the simulator's
    std::string cause;
    std::chrono::milliseconds dial_timeout = 10s;
  };
  const std::vector<Case> cases = {
      {.host = "127.0.0.1",
       .password = "wrong",
       .known_hosts = known_hosts_,
       .cause = "ssh: password authentication as netconf refused by 127.0.0.1:" +
                std::to_string(sim_->port())},
      {.host = "127.0.0.1",
       .known_hosts = unknown,
       .cause = "host key for " + name + " is not in " + unknown},
      {.host = "127.0.0.1",
       .known_hosts = changed,
       .cause = "host key for " + name + " does not match the one in " + changed +
                " (changed key or an impostor)"},
      {.host = "127.0.0.1",
       .known_hosts = dir + "/missing",
       .cause = "known_hosts file " + dir + "/missing: No such file or directory"},
      {.host = "127.0.0.1",
       .known_hosts = known_hosts_,
       .port = refused_port,
       .cause = "dial tcp 127.0.0.1:" + std::to_string(refused_port) + ": Connection refused"},
      {.host = "127.0.0.1",
       .known_hosts = known_hosts_,
       .port = silent_port,
       .cause = "ssh 127.0.0.1:" + std::to_string(silent_port) +
                ": connect and handshake not done within 300ms",
       .dial_timeout = 300ms},
      {.host = "", .known_hosts = known_hosts_, .cause = "empty switch address"},
  };
  for (const auto& c : cases) {
    NetconfOptions o = opts_;
    o.known_hosts_file = c.known_hosts;
    o.dial_timeout = c.dial_timeout;
    auto m = NewNetconfManager(c.host, c.port ? c.port : sim_->port(), "netconf", c.password, o);
    ASSERT_FALSE(m) << c.cause;
    // Every dial failure has the same outer text followed by the cause, and the cause is also
    // reachable on its own. The empty address, which needs no network at all, is reported in the
    // same form.
    EXPECT_EQ(m.error().text(), "拨号/握手失败: " + c.cause);
    ASSERT_NE(m.error().cause(), nullptr);
    EXPECT_EQ(m.error().cause()->text(), c.cause);
    EXPECT_TRUE(Logged("Failed to dial: " + c.cause)) << MainLog();
  }
  // A rejecting switch refuses the right password too.
  sim_->at("127.0.0.1").AddFault({.kind = FaultKind::kRejectPassword});
  auto m = Dial("127.0.0.1");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(),
            "拨号/握手失败: ssh: password authentication as netconf refused by 127.0.0.1:" +
                std::to_string(sim_->port()));
  // s was opened after the baseline was taken, so it must be closed before the descriptors are
  // compared. The check allows up to three seconds for the count to come down.
  close(s);
  EXPECT_TRUE(FdsBackTo(baseline, 3s));
}

TEST_F(SshTest, HashedKnownHostsEntriesAreAccepted) {
  // ssh-keygen -H hashes the host names of a known_hosts file in place.
  const std::string hashed = dir + "/kh_hashed";
  // A file of its own, since ssh-keygen rewrites it in place and the plain file should stay as it
  // is.
  ASSERT_TRUE(sim_->WriteKnownHosts(hashed));
  // A missing ssh-keygen also gives a non-zero status, so the test fails here instead of going on
  // with plain names.
  ASSERT_EQ(std::system(("ssh-keygen -H -f " + hashed + " >/dev/null 2>&1").c_str()), 0);
  std::ifstream f(hashed);
  std::string first;
  std::getline(f, first);
  // Hashed entries start with "|1|". The check makes sure that the dial below really depends on
  // matching hashes.
  ASSERT_TRUE(first.starts_with("|1|")) << first;
  opts_.known_hosts_file = hashed;
  auto m = Dial("127.0.0.1");
  ASSERT_TRUE(m) << m.error().text();
}

TEST_F(SshTest, HelloWithoutSessionIdFailsAndClosesTheConnection) {
  const int baseline = OpenFds();
  // SSH itself succeeds here and only the NETCONF hello is refused, so the outer text of the error
  // differs from the one for dial failures.
  sim_->at("127.0.0.1").AddFault({.kind = FaultKind::kNoSessionId});
  auto m = Dial("127.0.0.1");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "连接失败: server hello has no session-id");
  EXPECT_TRUE(Logged("Failed to open session: server hello has no session-id"));
  EXPECT_TRUE(FdsBackTo(baseline, 3s));
}

TEST_F(SshTest, HangingSwitchFailsAfterTheRpcTimeoutAndIsClosed) {
  const int baseline = OpenFds();
  // Only get hangs. The hello still goes through, so the dial succeeds and the time-out hits the
  // first call.
  sim_->at("127.0.0.1").AddFault({.kind = FaultKind::kHang, .operations = {"get"}});
  opts_.rpc_timeout = 500ms;
  auto m = Dial("127.0.0.1");
  ASSERT_TRUE(m);
  auto ver = (*m)->GetDeviceVersion();
  ASSERT_FALSE(ver);
  EXPECT_EQ(ver.error().text(), "no reply to message-id 1 within 500ms");
  EXPECT_TRUE(Logged("Failed to get GetDeviceVersion: no reply to message-id 1 within 500ms"));
  // A timed-out call ends the session for good. The next call fails too, and its text carries the
  // first failure along.
  auto later = (*m)->GetConfig("");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(),
            "netconf session closed after a call timed out: no reply to message-id 1 within 500ms");
  (*m)->Close();
  // Destroying the manager before counting brings its destructor under the check as well: neither
  // Close nor destruction may send an rpc on the dead session.
  m->reset();
  EXPECT_EQ(sim_->at("127.0.0.1").Rpcs().size(), 1u);  // no close-session on a dead session
  EXPECT_TRUE(FdsBackTo(baseline, 3s));
}

TEST_F(SshTest, ConnectionLostMidCallFailsTheCall) {
  // Only the start of the error text is compared, since the remainder depends on how the
  // connection broke or on what the parser said.
  struct Case {
    FaultKind kind;
    const char* prefix;
  };
  const Case cases[] = {{FaultKind::kDrop, "netconf session"},
                        {FaultKind::kMalformed, "malformed netconf message from the switch: "}};
  for (const auto& c : cases) {
    auto& sw = sim_->at("127.0.0.1");
    sw.ClearFaults();
    sw.AddFault({.kind = c.kind, .operations = {"get-config"}});
    auto m = Dial("127.0.0.1");
    ASSERT_TRUE(m);
    auto r = (*m)->GetConfig("");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << r.error().text();
    // After a lost connection or an unreadable message the session stays unusable, even for an
    // operation that has no fault set.
    EXPECT_FALSE((*m)->Get(""));
  }
}

TEST_F(SshTest, Ipv6Loopback) {
  sim_->Stop();
  auto sim = SwitchSim::Start({{.address = "::1"}});
  ASSERT_TRUE(sim) << sim.error().text();
  sim_ = std::move(*sim);
  // opts_ already points at this path, so rewriting the file is enough for Dial to find the entry
  // for ::1.
  ASSERT_TRUE(sim_->WriteKnownHosts(known_hosts_));
  std::ifstream f(known_hosts_);
  std::string line;
  std::getline(f, line);
  EXPECT_TRUE(line.starts_with("[::1]:" + std::to_string(sim_->port()) + " ")) << line;
  auto m = Dial("::1");
  ASSERT_TRUE(m) << m.error().text();
  auto ver = (*m)->GetDeviceVersion();
  ASSERT_TRUE(ver) << ver.error().text();
  EXPECT_EQ(*ver, "V200R019C10SPC800");
}

// The simulator's engine on one end of a socket pair, the session on the
// other, with every read of the session cut at `cuts`.
Result<std::string> VersionThroughCuts(switchsim::Switch& sw, const std::vector<size_t>& cuts,
                                       size_t* seen = nullptr) {
  // sv[0] goes to the transport and sv[1] to the server thread. Only sv[1] is closed here.
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  Context ctx = Context::WithCancel(Context::Background());
  switchsim::FdStream server_stream(sv[1], sv[1]);
  // The thread holds references to locals of this function, so it has to be joined on every path
  // before the return.
  std::thread server([&] { switchsim::ServeSession(sw, server_stream, ctx); });
  Result<std::string> out = Fail(Error("not run"));
  {
    // The inner scope makes the session end while the server thread still runs, so its
    // close-session can be answered. `seen` therefore counts that reply too.
    auto s = NetconfSession::Open(std::make_unique<testing::CuttingTransport>(
                                      std::make_unique<testing::FdTransport>(sv[0]), cuts, seen),
                                  5s);
    if (!s) {
      out = Fail(s.error());
    } else {
      NetconfManager m(std::move(*s));
      out = m.GetDeviceVersion();
    }
  }
  // The order matters: cancel and shut down first so that the server leaves its read, then join,
  // then close. Closing before the join would free a descriptor number that the thread may still
  // be using.
  ctx.Cancel();
  server_stream.Shutdown();
  server.join();
  close(sv[1]);
  return out;
}

TEST(SessionCutsTest, RepliesSplitAtEveryBytePosition) {
  // The first configuration forces end-of-message framing. The second sends 4-byte chunks, so that
  // cuts fall inside many chunk headers as well as inside the data.
  for (SwitchConfig cfg : {SwitchConfig{.base10_only = true}, SwitchConfig{.chunk_size = 4}}) {
    switchsim::Switch sw(cfg);
    // How long the server's side of one session is: hello, the get reply
    // and the close-session reply.
    size_t total = 0;
    auto whole = VersionThroughCuts(sw, {}, &total);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(*whole, "V200R019C10SPC800");
    // If nothing had been counted, the loops below would run over no cuts and pass without testing
    // anything.
    ASSERT_GT(total, 300u);
    std::vector<size_t> every;
    // With a cut at every position from 1 to total - 1, each read of the session yields a single
    // byte.
    for (size_t i = 1; i < total; ++i) every.push_back(i);
    auto bytewise = VersionThroughCuts(sw, every);
    ASSERT_TRUE(bytewise) << bytewise.error().text();
    EXPECT_EQ(*bytewise, "V200R019C10SPC800");
    // One session per position, each with a single cut. For a total of 400 bytes that is 399
    // sessions, and the first failing position ends the test with its number.
    for (size_t cut = 1; cut < total; ++cut) {
      auto r = VersionThroughCuts(sw, {cut});
      ASSERT_TRUE(r) << "cut at " << cut << ": " << r.error().text();
      ASSERT_EQ(*r, "V200R019C10SPC800") << "cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace qos
