// The simulated switch driven by ncclient (Debian's python3-ncclient over
// paramiko), in both framings: host key checked against the known_hosts line
// the simulator writes, get with a subtree filter, edit-config merge and
// remove, an rpc-error, close-session.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "switch-sim/scenario.h"
#include "switch-sim/tables.h"

namespace qos::switchsim {
namespace {

namespace fs = std::filesystem;

// The path is absolute, so the interpreter that SetUp probes for the module is the same one Run
// starts, whatever PATH holds.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kScript = QOS_SOURCE_DIR "/tests/netconf/switch_sim_ncclient.py";

// Each test gets a simulator inside the test process and a temporary home directory. A test first
// decides what goes into known_hosts there, then calls Run, which starts the client as a child
// process, and finally inspects the simulator's own records.
class NcclientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file check comes first, so no shell is started when the interpreter is absent. Skipping
    // returns from SetUp with home_ empty and sim_ null.
    if (!fs::exists(kPython) ||
        std::system((std::string(kPython) + " -c 'import ncclient' 2>/dev/null").c_str()) != 0)
      GTEST_SKIP() << "python3-ncclient is not installed (scripts/setup installs it)";
    char tmpl[] = "/tmp/switch_sim_ncclient_XXXXXX";
    home_ = mkdtemp(tmpl);
    fs::create_directories(home_ + "/.ssh");
    auto sc = LoadScenario(QOS_SOURCE_DIR "/tools/switch-sim/scenarios/demo.yaml");
    ASSERT_TRUE(sc) << sc.error().text();
    // The real port is read from sim_->port() after the start, so the tests do not depend on the
    // scenario's fixed number being free.
    sc->port = 0;
    sc->host_key_file.clear();
    sc->known_hosts_file.clear();
    // 127.0.0.2 speaks base 1.0 only and gets the same tables as 127.0.0.1.
    sc->switches[1] = sc->switches[0];
    // These changes have to follow the copy of the whole entry, which would overwrite them. The
    // copy assigns to index 1, so the scenario must list at least two switches.
    sc->switches[1].config.address = "127.0.0.2";
    sc->switches[1].config.base10_only = true;
    auto sim = StartScenario(*sc);
    ASSERT_TRUE(sim) << sim.error().text();
    sim_ = std::move(*sim);
  }
  void TearDown() override {
    // sim_ is null when SetUp skipped or stopped early, and gtest still calls TearDown after that.
    if (sim_) sim_->Stop();
    if (!home_.empty()) fs::remove_all(home_);
  }

  // Runs the script with HOME pointing at our directory; returns its output
  // and sets *status to its exit status.
  std::string Run(const std::string& host, const std::string& mode, int* status) {
    // The line is parsed by a shell without quoting, so host and mode must be plain words.
    // Standard error is merged in so that a Python traceback shows up in the failure message.
    std::string cmd = "HOME=" + home_ + " " + kPython + " " + kScript + " " + host + " " +
                      std::to_string(sim_->port()) + " netconf netconf " + mode + " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    // Reading to the end before pclose keeps the child from blocking on a full pipe.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // pclose returns a wait status, not an exit code, so it has to be unpacked; a child that did
    // not exit normally is reported as -1.
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
  }

  std::string home_;
  std::unique_ptr<SwitchSim> sim_;
};

TEST_F(NcclientTest, BothFramings) {
  ASSERT_TRUE(sim_->WriteKnownHosts(home_ + "/.ssh/known_hosts"));
  for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
    bool base11 = std::string(host) == "127.0.0.1";
    int status = 0;
    std::string out = Run(host, base11 ? "1.1" : "1.0", &status);
    EXPECT_EQ(status, 0) << host << "\n" << out;
    EXPECT_NE(out.find("ok closed"), std::string::npos) << out;

    Switch& sw = sim_->at(host);
    // Reading the datastore directly shows that the edit took effect, not just that the client got
    // an answer.
    std::vector<QosIfLr> lr = ReadTable<QosIfLr>(sw.datastore(), kRateLimitsPath);
    ASSERT_FALSE(lr.empty()) << host;
    EXPECT_EQ(lr[0].cir, 3333333) << host;
    std::vector<std::string> ops;
    for (const RecordedRpc& r : sw.Rpcs()) ops.push_back(r.operation);
    // The comparison is exact, so a missing, additional or reordered request fails the test.
    EXPECT_EQ(ops, (std::vector<std::string>{"get", "edit-config", "edit-config", "get-config",
                                             "edit-config", "close-session"}))
        << host;
  }
}

TEST_F(NcclientTest, UnknownHostKeyIsRefused) {
  // This line names the right host and port but carries a different key from the simulator's.
  auto foreign = SwitchSim::ForeignKnownHostsLine("127.0.0.1", sim_->port());
  ASSERT_TRUE(foreign);
  FILE* f = fopen((home_ + "/.ssh/known_hosts").c_str(), "w");
  fprintf(f, "%s\n", foreign->c_str());
  fclose(f);
  int status = 0;
  std::string out = Run("127.0.0.1", "unknown-host", &status);
  EXPECT_EQ(status, 0) << out;
  // An empty record shows that the client gave up before sending any request.
  EXPECT_TRUE(sim_->at("127.0.0.1").Rpcs().empty());
}

}  // namespace
}  // namespace qos::switchsim
