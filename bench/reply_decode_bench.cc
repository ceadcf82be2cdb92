// Decoding ARP and MAC table replies of 1,000 to 100,000 entries, through the
// same path the operations use (blank check, reader, result handling).
#include <benchmark/benchmark.h>

#include <string>

#include "base/strf.h"
#include "netconf/op_results.h"

namespace qos {
namespace {

// An ARP reply laid out as a switch sends it (~280 bytes per entry).
std::string ArpReply(int64_t n) {
  std::string s = "<arp xmlns=\"http://www.huawei.com/netconf/vrp/huawei-arp\">\n  <arpTables>\n";
  for (int64_t i = 0; i < n; ++i) {
    s += strf(
        "    <arpTable>\n      <ipAddr>10.%d.%d.%d</ipAddr>\n      "
        "<macAddr>00e0-fc%02d-%02d%02d</macAddr>\n"
        "      <styleType>dynamic</styleType>\n      <ifName>Vlanif%d</ifName>\n      "
        "<slotId>1</slotId>\n"
        "      <work-if-name>100GE1/0/%d</work-if-name>\n      <vrfName>_public_</vrfName>\n    "
        "</arpTable>\n",
        i >> 16, (i >> 8) & 255, i & 255, i % 100, (i / 100) % 100, (i / 10000) % 100, 10 + i % 50,
        1 + i % 48);
  }
  return s + "  </arpTables>\n</arp>";
}

std::string MacReply(int64_t n) {
  std::string s =
      "<mac xmlns=\"http://www.huawei.com/netconf/vrp/huawei-mac\">\n  <vlanFdbDynamics>\n";
  for (int64_t i = 0; i < n; ++i) {
    s += strf(
        "    <vlanFdbDynamic>\n      <slotId>1</slotId>\n      <vlanId>%d</vlanId>\n"
        "      <macAddress>00e0-fc%02d-%02d%02d</macAddress>\n      <macType>dynamic</macType>\n"
        "      <outIfName>10GE1/0/%d</outIfName>\n      <learnedPeriod>%d</learnedPeriod>\n    "
        "</vlanFdbDynamic>\n",
        10 + i % 50, i % 100, (i / 100) % 100, (i / 10000) % 100, 1 + i % 48, i % 3600);
  }
  return s + "  </vlanFdbDynamics>\n</mac>";
}

void BM_DecodeArpReply(benchmark::State& state) {
  const Result<std::string> reply = ArpReply(state.range(0));
  for (auto _ : state) {
    auto got = GetArpTableResult(reply);
    if (!got || static_cast<int64_t>(got->size()) != state.range(0))
      state.SkipWithError("wrong entry count");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(reply->size()));
}
BENCHMARK(BM_DecodeArpReply)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_DecodeMacReply(benchmark::State& state) {
  const Result<std::string> reply = MacReply(state.range(0));
  for (auto _ : state) {
    auto got = GetMacAddressResult(reply);
    if (!got || static_cast<int64_t>(got->size()) != state.range(0))
      state.SkipWithError("wrong entry count");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(reply->size()));
}
BENCHMARK(BM_DecodeMacReply)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qos
