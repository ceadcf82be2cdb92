// The IP-MAC collector's work for one firing at a given table size, in a fresh
// process: decode a core switch's ARP reply and two access switches' MAC
// replies, sort and join them, encode the report. Run it at several sizes to
// see how time and peak memory grow.
//
//   collector_cli ENTRIES ITERS
//
// Prints ms (median per firing), first_ms, and peak_kb (VmHWM of the process,
// the replies' text included).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "api/json_codec.h"
#include "netconf/op_results.h"
#include "tasks/ip_mac_filters.h"

namespace qos {
namespace {

std::string Mac(int prefix, int i) {
  char b[32];
  std::snprintf(b, sizeof b, "%04x-%04x-%04x", prefix, (i >> 16) & 0xffff, i & 0xffff);
  return b;
}

// Seven in ten core entries sit behind Eth-Trunk1, one on a GE port, one on a
// 100GE uplink, one is filtered out; every twentieth address is IPv6.
std::string ArpModule(int n) {
  std::string s = "<arp><arpTables>\n";
  char b[512];
  for (int i = 0; i < n; ++i) {
    std::string ip = i % 20 == 3 ? "2400:cb00::" + std::to_string(i % 65536)
                                 : "11." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) +
                                       "." + std::to_string(i & 255);
    std::string mac = Mac(0x00e0, i), port = "Eth-Trunk1";
    if (i % 10 == 7) port = "10GE1/0/" + std::to_string(1 + i % 48);
    if (i % 10 == 8) port = "100GE1/0/" + std::to_string(1 + i % 4);
    if (i % 10 == 9) ip = "10.0." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
    std::snprintf(b, sizeof b,
                  "    <arpTable>\n      <ipAddr>%s</ipAddr>\n      <macAddr>%s</macAddr>\n"
                  "      <styleType>dynamic</styleType>\n      <ifName>Vlanif10</ifName>\n"
                  "      <slotId>1</slotId>\n      <work-if-name>%s</work-if-name>\n    </arpTable>\n",
                  ip.c_str(), mac.c_str(), port.c_str());
    s += b;
  }
  return s + "</arpTables></arp>";
}

std::string MacModule(int n, int which) {
  std::string s = "<mac><vlanFdbDynamics>\n";
  char b[512];
  for (int i = 0; i < n; ++i) {
    std::string mac = which == 0 || i % 2 == 0 ? Mac(0x00e0, i) : Mac(0x00e1, i);
    std::string port = i % 8 == 0 ? "Eth-Trunk1" : "10GE1/0/" + std::to_string(1 + i % 48);
    std::snprintf(b, sizeof b,
                  "    <vlanFdbDynamic>\n      <slotId>1</slotId>\n      <vlanId>10</vlanId>\n"
                  "      <macAddress>%s</macAddress>\n      <macType>dynamic</macType>\n"
                  "      <outIfName>%s</outIfName>\n      <learnedPeriod>300</learnedPeriod>\n"
                  "    </vlanFdbDynamic>\n",
                  mac.c_str(), port.c_str());
    s += b;
  }
  return s + "</vlanFdbDynamics></mac>";
}

long PeakKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

int Run(int argc, char** argv) {
  if (argc != 3) return std::fputs("usage: collector_cli ENTRIES ITERS\n", stderr), 2;
  const int n = std::atoi(argv[1]), iters = std::max(1, std::atoi(argv[2]));
  const std::string arp = ArpModule(n), macA = MacModule(n, 0), macB = MacModule(n, 1);
  std::vector<double> ms;
  size_t reported = 0;
  for (int it = 0; it < iters; ++it) {
    const auto t0 = std::chrono::steady_clock::now();
    auto entries = GetArpTableResult(arp);
    if (!entries) return std::fprintf(stderr, "%s\n", entries.error().text().c_str()), 1;
    CoreArp core;
    for (const ArpTable& e : *entries) SortCoreArpEntry(e, core);
    PostIpMac report{"kg-bench", {}};
    reported = core.own.size();
    report.Switches.push_back(SwitchMac{"127.0.0.1", "core", "core-1", std::move(core.own)});
    for (const std::string* xml : {&macA, &macB}) {
      auto macs = GetMacAddressResult(*xml);
      if (!macs) return std::fprintf(stderr, "%s\n", macs.error().text().c_str()), 1;
      auto joined = JoinAccessMacEntries(*macs, core.ipByMac);
      reported += joined.size();
      report.Switches.push_back(SwitchMac{"127.0.0.2", "access", "access", std::move(joined)});
    }
    auto text = EncodeJson(report);
    if (!text) return std::fprintf(stderr, "%s\n", text.error().text().c_str()), 1;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  const double first = ms.front();
  std::sort(ms.begin(), ms.end());
  std::printf("entries=%d reported=%zu ms=%.3f first_ms=%.3f peak_kb=%ld\n", n, reported, ms[ms.size() / 2], first,
              PeakKb());
  return 0;
}

}  // namespace
}  // namespace qos

int main(int argc, char** argv) { return qos::Run(argc, argv); }
