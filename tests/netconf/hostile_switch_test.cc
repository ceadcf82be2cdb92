// Hostile and broken switches against the real client over real SSH: each
// shape fails the hello or the call with a clear error, the session is closed
// on both ends, the process carries on (a fresh session to the same switch
// works) and resident memory grows by a small multiple of the configured
// bounds at most. Rows run on a std::thread, the stack of the daemon's task
// threads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "netconf/manager.h"
#include "support/open_fds.h"
#include "support/proc_status.h"
#include "support/temp_root.h"
#include "switch-sim/switch_sim.h"

namespace qos {
namespace {

using namespace std::chrono_literals;
using switchsim::Fault;
using switchsim::FaultKind;
using switchsim::SwitchSim;
using testing::FdsBackTo;
using testing::InstallMainLogInTempDir;
using testing::OpenFds;
using testing::ReadLogs;

constexpr int64_t kMiB = 1 << 20;

#if defined(__SANITIZE_ADDRESS__)
#define QOS_HOSTILE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QOS_HOSTILE_ASAN 1
#endif
#endif
#ifdef QOS_HOSTILE_ASAN
// AddressSanitizer keeps freed blocks resident in its quarantine (256 MiB by
// default): a small one for this binary, counted into the bound. An
// ASAN_OPTIONS that names another size wins over this.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
constexpr int64_t kQuarantine = 16 * kMiB;
#else
constexpr int64_t kQuarantine = 0;
#endif

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
int64_t StatusBytes(const std::string& field) {
  const int64_t kb = testing::ProcStatusKb(field);
  return kb < 0 ? -1 : kb * 1024;
}

class HostileSwitchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir = InstallMainLogInTempDir(); }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir); }

  void SetUp() override {
    auto sim =
        SwitchSim::Start({{.address = "127.0.0.1"}, {.address = "127.0.0.2", .base10_only = true}});
    ASSERT_TRUE(sim) << sim.error().text();
    sim_ = std::move(*sim);
    ASSERT_TRUE(sim_->WriteKnownHosts(dir + "/known_hosts"));
  }

  static bool Logged(const std::string& line) {
    return ReadLogs(dir, "main").find("[ERROR] " + line + "\n") != std::string::npos;
  }

  static inline std::string dir;
  std::unique_ptr<SwitchSim> sim_;
};

TEST_F(HostileSwitchTest, EachShapeFailsClosesAndStaysWithinItsBounds) {
  const std::string larger = "NETCONF message larger than 4194304 bytes";
  const std::string deep =
      "malformed netconf message from the switch: XML nested deeper than 256 levels";
  struct Row {
    const char* name;
    const char* address;  // .1 speaks base 1.1 (chunked), .2 base 1.0 only
    Fault fault;
    int64_t max_message;
    std::string error;  // the dial's for a hello, else the version read's
    bool at_hello = false;
  };
  const Row rows[] = {
      {"endless hello",
       "127.0.0.1",
       {.kind = FaultKind::kEndlessHello},
       4 * kMiB,
       "连接失败: hello larger than 1048576 bytes",
       true},
      {"endless chunks", "127.0.0.1", {.kind = FaultKind::kEndlessChunks}, 4 * kMiB, larger},
      {"one huge announced chunk", "127.0.0.1", {.kind = FaultKind::kHugeChunk}, 4 * kMiB, larger},
      {"end-of-message reply without the mark",
       "127.0.0.2",
       {.kind = FaultKind::kNoEndMark},
       4 * kMiB,
       larger},
      // About 7 MB of markup: a bound that lets it through to the XML readers.
      {"a million levels deep, chunked",
       "127.0.0.1",
       {.kind = FaultKind::kDeepNesting},
       16 * kMiB,
       deep},
      {"a million levels deep, end-of-message",
       "127.0.0.2",
       {.kind = FaultKind::kDeepNesting},
       16 * kMiB,
       deep},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto& sw = sim_->at(row.address);
    sw.ClearFaults();
    sw.AddFault(row.fault);
    NetconfOptions opts{.known_hosts_file = dir + "/known_hosts",
                        .rpc_timeout = 5s,
                        .max_message_bytes = row.max_message,
                        .max_hello_bytes = 1 * kMiB};
    const int fds = OpenFds();
    ASSERT_TRUE(testing::ResetPeakRss());
    const int64_t rss = StatusBytes("VmRSS");
    std::thread([&] {
      auto m = NewNetconfManager(row.address, sim_->port(), "netconf", "netconf", opts);
      if (row.at_hello) {
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().text(), row.error);
        EXPECT_TRUE(Logged("Failed to open session: " + m.error().cause()->text()));
        return;
      }
      ASSERT_TRUE(m) << m.error().text();
      auto ver = (*m)->GetDeviceVersion();
      ASSERT_FALSE(ver);
      EXPECT_EQ(ver.error().text(), row.error);
      EXPECT_TRUE(Logged("Failed to get GetDeviceVersion: " + row.error));
      auto later = (*m)->GetConfig("");  // the session is over
      ASSERT_FALSE(later);
      EXPECT_EQ(later.error().text(), row.error);
      (*m)->Close();
    }).join();
    const int64_t growth = StatusBytes("VmHWM") - rss;
    EXPECT_LE(growth, 3 * row.max_message + 8 * kMiB + kQuarantine) << growth / kMiB << " MiB";
    std::printf("[ %s ] peak resident growth %lld KiB\n", row.name,
                static_cast<long long>(growth / 1024));
    EXPECT_TRUE(FdsBackTo(fds, 5s)) << "a connection was left open";

    // The switch, behaving again, gets a working session.
    sw.ClearFaults();
    auto m = NewNetconfManager(row.address, sim_->port(), "netconf", "netconf", opts);
    ASSERT_TRUE(m) << m.error().text();
    auto ver = (*m)->GetDeviceVersion();
    ASSERT_TRUE(ver) << ver.error().text();
    EXPECT_EQ(*ver, "V200R019C10SPC800");
  }
}

}  // namespace
}  // namespace qos
