// The simulated switch on big tables: a 100,000-entry ARP or MAC read, first
// in the engine alone, then as a client sees it over SSH (chunked framing).
#include <benchmark/benchmark.h>
#include <libssh/libssh.h>

#include <string>

#include "netconf/framing.h"
#include "netconf/manager.h"
#include "switch-sim/engine.h"
#include "switch-sim/switch_sim.h"
#include "switch-sim/tables.h"

namespace qos::switchsim {
namespace {

// Shared by the ARP and MAC reads alike, so the engine-only ARP time can be set against the SSH
// one for the same table size.
constexpr int kEntries = 100000;

// The leaves in the filter are all empty, which in subtree filtering selects them by name. Text
// inside one would turn it into a content match and cut the reply down to the matching entries.
std::string ArpGet() {
  return std::string("<rpc message-id=\"1\" xmlns=\"") + kNsBase +
         "\"><get><filter type=\"subtree\"><arp xmlns=\"" + kNsArp +
         "\"><arpTables><arpTable><ipAddr></ipAddr><macAddr/><styleType/><ifName/><work-if-name/><slotId/>"
         "</arpTable></arpTables></arp></filter></get></rpc>";
}

std::string MacGet() {
  return std::string("<rpc message-id=\"1\" xmlns=\"") + kNsBase +
         "\"><get><filter type=\"subtree\"><mac xmlns=\"" + kNsMac +
         "\"><vlanFdbDynamics><vlanFdbDynamic><slotId/><vlanId/><macAddress></macAddress><macType/>"
         "<outIfName/><learnedPeriod/></vlanFdbDynamic></vlanFdbDynamics></mac></filter></get></rpc>";
}

// The table is filled and the engine built before the loop, so only Handle is timed.
void BM_EngineArpRead(benchmark::State& state) {
  Switch sw({});
  GenerateArp(sw.datastore(), kEntries);
  Engine engine(sw);
  const std::string rpc = ArpGet();
  size_t bytes = 0;
  for (auto _ : state) {
    Reply r = engine.Handle(rpc);
    // Keeps the last reply's size; the rate below multiplies it by the iterations, which holds
    // because the same rpc is asked of the same table each time.
    bytes = r.text.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EngineArpRead)->Unit(benchmark::kMillisecond);

void BM_EngineMacRead(benchmark::State& state) {
  Switch sw({});
  GenerateMac(sw.datastore(), kEntries);
  Engine engine(sw);
  const std::string rpc = MacGet();
  for (auto _ : state) benchmark::DoNotOptimize(engine.Handle(rpc));
}
BENCHMARK(BM_EngineMacRead)->Unit(benchmark::kMillisecond);

// One SSH session, hellos in base 1.1; each iteration is one get of the whole
// ARP table, read until the chunked reply is complete.
void BM_SshArpRead(benchmark::State& state) {
  auto sim = SwitchSim::Start({{.address = "127.0.0.1"}}, {}, [](Switch& sw) -> Result<void> {
    GenerateArp(sw.datastore(), kEntries);
    return Ok();
  });
  if (!sim) {
    state.SkipWithError(sim.error().text().c_str());
    return;
  }
  ssh_session s = ssh_new();
  // The start options name no port, so the one in use is read back from the running simulator.
  int port = (*sim)->port();
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_channel ch = nullptr;
  // The chain stops at the first failure, so each step runs only on what the one before it set up.
  if (ssh_connect(s) != SSH_OK ||
      ssh_userauth_password(s, "netconf", "netconf") != SSH_AUTH_SUCCESS ||
      !(ch = ssh_channel_new(s)) || ssh_channel_open_session(ch) != SSH_OK ||
      ssh_channel_request_subsystem(ch, "netconf") != SSH_OK) {
    state.SkipWithError("cannot open the netconf subsystem");
    return;
  }
  FrameReader reader;
  std::vector<char> buf(1 << 16);
  // Reads the channel only when the reader holds no whole message, since one read may end
  // mid-message. An empty string means a framing error, a read error or the end of the channel.
  auto next = [&]() -> std::string {
    for (;;) {
      auto m = reader.Next();
      if (!m) return "";
      if (*m) return **m;
      int n = ssh_channel_read(ch, buf.data(), buf.size(), 0);
      if (n <= 0) return "";
      reader.Feed(std::string_view(buf.data(), n));
    }
  };
  auto send = [&](const std::string& framed) {
    ssh_channel_write(ch, framed.data(), framed.size());
  };
  // Both hellos use end-of-message framing, so the server's must be taken out before the reader is
  // switched to chunked.
  next();  // server hello
  send(EncodeEndOfMessage(
      std::string("<hello xmlns=\"") + kNsBase +
      "\"><capabilities><capability>urn:ietf:params:netconf:base:1.1</capability>"
      "</capabilities></hello>"));
  reader.SetFraming(Framing::kChunked);
  const std::string rpc = EncodeChunked(ArpGet());
  size_t bytes = 0;
  for (auto _ : state) {
    send(rpc);
    bytes = next().size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  ssh_channel_free(ch);
  ssh_disconnect(s);
  ssh_free(s);
}
// Wall time, because this thread mostly waits on the socket and its CPU time would leave that out.
BENCHMARK(BM_SshArpRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qos::switchsim
