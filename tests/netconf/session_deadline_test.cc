// A session bound to a context: when the context ends (its deadline passes or
// it is cancelled) the dial, the hello or the call waiting ends with it, the
// connection is closed, and nothing more is sent. The rpc and dial time-outs
// are a minute here, so only the context can end anything.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netconf/manager.h"
#include "netconf/session.h"
#include "netconf/session_fakes.h"
#include "support/open_fds.h"
#include "support/temp_root.h"
#include "switch-sim/switch_sim.h"

namespace qos {
namespace {

using namespace std::chrono_literals;
using switchsim::FaultKind;
using testing::FakePeer;
using testing::MessageId;

constexpr const char* kDeadlinePassed = "NETCONF call abandoned: the firing's deadline passed";
constexpr const char* kStopping = "NETCONF call abandoned: the agent is stopping";

// How the context ends: its deadline, or a Cancel from another thread, both
// after 200 ms.
enum class End { kDeadline, kCancel };

struct Ending {
  Context ctx;
  std::thread canceller;
  explicit Ending(End how)
      : ctx(how == End::kDeadline ? Context::WithTimeout(Context::Background(), 200ms)
                                  : Context::WithCancel(Context::Background())) {
    if (how == End::kCancel)
      canceller = std::thread([c = ctx] {
        std::this_thread::sleep_for(200ms);
        c.Cancel();
      });
  }
  ~Ending() {
    if (canceller.joinable()) canceller.join();
  }
};

const char* Expected(End how) { return how == End::kDeadline ? kDeadlinePassed : kStopping; }

FakePeer::Options Silent() {
  return {.hello = FakePeer::Hello({std::string(kCapBase10), std::string(kCapBase11)}, "7"),
          .answer = [](const std::string&) { return std::nullopt; }};
}

TEST(SessionDeadlineTest, CallInFlightEndsWithItsContextAndNothingFollows) {
  for (End how : {End::kDeadline, End::kCancel}) {
    SCOPED_TRACE(Expected(how));
    FakePeer peer(Silent());
    Ending ending(how);
    auto s = NetconfSession::Open(peer.ClientTransport(), 60s, {}, ending.ctx);
    ASSERT_TRUE(s) << s.error().text();
    auto r = (*s)->Call("<get/>");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), Expected(how));
    EXPECT_TRUE(peer.WaitEof());  // closed as after an rpc time-out
    auto edit = (*s)->Call("<edit-config/>");
    ASSERT_FALSE(edit);
    EXPECT_EQ(edit.error().text(), Expected(how));
    EXPECT_FALSE((*s)->Close());
    EXPECT_EQ(peer.requests().size(), 2u);  // the hello and the get
  }
}

TEST(SessionDeadlineTest, NoCallStartsOnceTheContextHasEnded) {
  FakePeer peer({.hello = FakePeer::Hello({std::string(kCapBase10)}, "7"),
                 .chunked = false,
                 .answer = [](const std::string& req) {
                   return "<rpc-reply xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\" "
                          "message-id=\"" +
                          MessageId(req) + "\"><ok/></rpc-reply>";
                 }});
  Context ctx = Context::WithCancel(Context::Background());
  auto s = NetconfSession::Open(peer.ClientTransport(), 60s, {}, ctx);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE((*s)->Call("<get/>"));
  ctx.Cancel();
  auto edit = (*s)->Call("<edit-config/>");
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().text(), kStopping);
  (void)(*s)->Close();
  EXPECT_TRUE(peer.WaitEof());
  EXPECT_EQ(peer.requests().size(), 2u);  // no edit-config, no close-session
}

TEST(SessionDeadlineTest, HelloEndsWithItsContext) {
  for (End how : {End::kDeadline, End::kCancel}) {
    SCOPED_TRACE(Expected(how));
    int sv[2];  // the peer end never writes
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Ending ending(how);
    auto s =
        NetconfSession::Open(std::make_unique<testing::FdTransport>(sv[0]), 60s, {}, ending.ctx);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), Expected(how));
    close(sv[1]);
  }
  // Under a context that has already ended not even our hello goes out.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Context ended = Context::WithTimeout(Context::Background(), 0s);
  auto s = NetconfSession::Open(std::make_unique<testing::FdTransport>(sv[0]), 60s, {}, ended);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), kDeadlinePassed);
  char c;
  EXPECT_EQ(read(sv[1], &c, 1), 0);  // end of stream, no byte before it
  close(sv[1]);
}

TEST(SessionDeadlineTest, ContextEndingAfterTheSessionIsGoneDoesNothing) {
  Context ctx = Context::WithCancel(Context::Background());
  for (int i = 0; i < 20; ++i) {
    FakePeer peer(Silent());
    auto s = NetconfSession::Open(peer.ClientTransport(), 60s, {}, ctx);
    ASSERT_TRUE(s) << s.error().text();
  }
  ctx.Cancel();  // under ASan, a callback left behind would touch freed sessions
}

// Real SSH against switches silent at each stage of the session's start.
class SshDeadlineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir = testing::InstallMainLogInTempDir(); }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir); }

  void SetUp() override {
    auto sim = switchsim::SwitchSim::Start({{.address = "127.0.0.1"}, {.address = "127.0.0.2"}});
    ASSERT_TRUE(sim) << sim.error().text();
    sim_ = std::move(*sim);
    opts_.known_hosts_file = dir + "/known_hosts";
    ASSERT_TRUE(sim_->WriteKnownHosts(opts_.known_hosts_file));
    opts_.rpc_timeout = 60s;
    opts_.dial_timeout = 60s;
  }
  void TearDown() override { sim_->Stop(); }

  static inline std::string dir;
  std::unique_ptr<switchsim::SwitchSim> sim_;
  NetconfOptions opts_;
};

// A listening socket on 127.0.0.3 that never accepts: with `fill`, its
// one-place queue is taken first, so a connect to it never completes.
struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int filler = -1;
  int port = 0;
  explicit Listener(bool fill) {
    sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}};
    inet_pton(AF_INET, "127.0.0.3", &a.sin_addr);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 0) != 0) return;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (!fill) return;
    filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(filler, reinterpret_cast<sockaddr*>(&a), len) != 0) port = 0;
  }
  ~Listener() {
    if (filler >= 0) close(filler);
    close(fd);
  }
};

TEST_F(SshDeadlineTest, EveryStageEndsWithTheContext) {
  struct Case {
    const char* name;
    End how;
    std::string error;
  };
  const Case cases[] = {
      {"connect never completes", End::kDeadline, "拨号/握手失败: " + std::string(kDeadlinePassed)},
      {"connect never completes", End::kCancel, "拨号/握手失败: " + std::string(kStopping)},
      {"no SSH banner", End::kDeadline, "拨号/握手失败: " + std::string(kDeadlinePassed)},
      {"no SSH banner", End::kCancel, "拨号/握手失败: " + std::string(kStopping)},
      {"no hello", End::kDeadline, "连接失败: " + std::string(kDeadlinePassed)},
      {"no hello", End::kCancel, "连接失败: " + std::string(kStopping)},
      {"no reply", End::kDeadline, kDeadlinePassed},
      {"no reply", End::kCancel, kStopping},
  };
  sim_->at("127.0.0.1").AddFault({.kind = FaultKind::kHang, .operations = {"hello"}});
  sim_->at("127.0.0.2").AddFault({.kind = FaultKind::kHang, .operations = {"get"}});
  const int baseline = testing::OpenFds();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + Expected(c.how));
    const std::string name = c.name;
    std::optional<Listener> silent;
    std::string host = "127.0.0.1";
    int port = sim_->port();
    if (name == "connect never completes" || name == "no SSH banner") {
      silent.emplace(name == "connect never completes");
      ASSERT_NE(silent->port, 0);
      host = "127.0.0.3";
      port = silent->port;
    } else if (name == "no reply") {
      host = "127.0.0.2";
    }
    Ending ending(c.how);
    auto m = NewNetconfManager(host, port, "netconf", "netconf", opts_, ending.ctx);
    if (name == "no reply") {
      ASSERT_TRUE(m) << m.error().text();
      auto ver = (*m)->GetDeviceVersion();
      ASSERT_FALSE(ver);
      EXPECT_EQ(ver.error().text(), c.error);
      (*m)->Close();
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text(), c.error);
    }
  }
  // One get reached the silent switch per case, and no close-session after it.
  std::vector<std::string> ops;
  for (const auto& rpc : sim_->at("127.0.0.2").Rpcs()) ops.push_back(rpc.operation);
  EXPECT_EQ(ops, (std::vector<std::string>{"get", "get"}));
  EXPECT_TRUE(testing::FdsBackTo(baseline, 3s));
  // The caller's own end is not the switch's failure: no main-log line.
  EXPECT_EQ(testing::ReadLogs(dir, "main").find("abandoned"), std::string::npos);
}

}  // namespace
}  // namespace qos
