// Cost of taking a large chunked reply apart: the frame reader alone, and a
// whole call through a session (framing, envelope parse, data extraction).
// Time grows with the size and no faster. Messages above glibc's mmap
// threshold (32 MB at most) get fresh pages on every iteration, so from there
// on the page faults (a cost per byte too) set the pace: compare 25, 50 and
// 100 MB with each other, not with the sizes that stay in the heap.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "netconf/framing.h"
#include "netconf/session.h"
#include "netconf/session_fakes.h"

namespace qos {
namespace {

// A data reply of about `bytes` bytes: many small entries, like a big table.
std::string BigReply(size_t bytes, const std::string& message_id) {
  std::string r = "<rpc-reply xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\" message-id=\"" +
                  message_id + "\"><data><arp xmlns=\"urn:x\"><arpTables>";
  const std::string entry =
      "<arpTable><ipAddr>10.0.0.1</ipAddr><macAddr>00e0-fc00-0a01</macAddr></arpTable>\r\n";
  while (r.size() < bytes) r += entry;
  return r + "</arpTables></arp></data></rpc-reply>";
}

// args: message size in MB, chunk size in bytes (0: one chunk), read size.
void BM_FrameReaderChunked(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  const std::string wire = EncodeChunked(BigReply(size, "1"), static_cast<size_t>(state.range(1)));
  const size_t read = static_cast<size_t>(state.range(2));
  for (auto _ : state) {
    FrameReader r(Framing::kChunked);
    size_t got = 0;
    for (size_t off = 0; off < wire.size(); off += read) {
      r.Feed(std::string_view(wire).substr(off, read));
      auto m = r.Next();
      if (m && *m) got = (*m)->size();
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
  state.SetComplexityN(static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_FrameReaderChunked)
    ->ArgsProduct({{1, 10, 25, 50, 100}, {0, 4096}, {16384}})
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_FrameReaderEndOfMessage(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  const std::string wire = EncodeEndOfMessage(BigReply(size, "1"));
  for (auto _ : state) {
    FrameReader r(Framing::kEndOfMessage);
    size_t got = 0;
    for (size_t off = 0; off < wire.size(); off += 16384) {
      r.Feed(std::string_view(wire).substr(off, 16384));
      auto m = r.Next();
      if (m && *m) got = (*m)->size();
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
  state.SetComplexityN(static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_FrameReaderEndOfMessage)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// One get through a session over a socket pair; the peer answers every
// request with the same big chunked reply.
void BM_SessionCallBigReply(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  const std::string body = BigReply(size, "MSGID");
  testing::FakePeer peer(
      {.hello = testing::FakePeer::Hello({std::string(kCapBase10), std::string(kCapBase11)}, "1"),
       .chunked = true,
       .answer = [&](const std::string& req) -> std::optional<std::string> {
         std::string r = body;
         r.replace(r.find("MSGID"), 5, testing::MessageId(req));
         return r;
       }});
  auto s = NetconfSession::Open(peer.ClientTransport(), std::chrono::minutes(5));
  if (!s) {
    state.SkipWithError(s.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto reply = (*s)->Call("<get/>");
    if (!reply) {
      state.SkipWithError(reply.error().text().c_str());
      break;
    }
    auto data = DataContent(*reply);
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.SetComplexityN(static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_SessionCallBigReply)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace qos
