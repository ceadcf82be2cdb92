// Decoding ARP and MAC table replies of 1,000 to 100,000 entries, through the
// same path the operations use (blank check, reader, result handling).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "netconf/op_results.h"
#include "switch-sim/tables.h"

namespace qos {
namespace {

// Decodes a reply of state.range(0) entries from the simulated switch's
// synthetic table of `module`, laid out as a switch sends it (~280 bytes per
// ARP entry), with the operation's decoder.
template <class Decode>
void DecodeReply(benchmark::State& state, std::string_view module, Decode decode) {
  const Result<std::string> reply =
      switchsim::GeneratedModuleText(module, static_cast<size_t>(state.range(0)), true);
  for (auto _ : state) {
    auto got = decode(reply);
    if (!got || static_cast<int64_t>(got->size()) != state.range(0))
      state.SkipWithError("wrong entry count");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(reply->size()));
}

void BM_DecodeArpReply(benchmark::State& state) { DecodeReply(state, "arp", GetArpTableResult); }
BENCHMARK(BM_DecodeArpReply)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_DecodeMacReply(benchmark::State& state) { DecodeReply(state, "mac", GetMacAddressResult); }
BENCHMARK(BM_DecodeMacReply)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qos
