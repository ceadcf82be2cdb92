// Table-reply decoding as one process sees it, for side-by-side runs with
// other decoders over the same input file.
//
//   decode_cli gen arp|mac N FILE        write an N-entry <data> content
//   decode_cli ours arp|mac FILE ITERS   our reader into records
//   decode_cli pugixml arp|mac FILE ITERS  a bare DOM parse of the same bytes
//
// The decoders print one line of key=value pairs: entries, first_ms (the
// first decode in this fresh process), best_ms and median_ms over ITERS,
// peak_kb (peak resident growth over the resident size once the file is read).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/strf.h"
#include "netconf/op_results.h"

namespace qos {
namespace {

// An ARP table as a switch sends it (~280 bytes per entry, indented).
void GenArp(std::FILE* f, long n) {
  std::fputs("<arp xmlns=\"http://www.huawei.com/netconf/vrp/huawei-arp\">\n  <arpTables>\n", f);
  for (long i = 0; i < n; ++i) {
    std::fprintf(f,
                 "    <arpTable>\n      <ipAddr>10.%ld.%ld.%ld</ipAddr>\n"
                 "      <macAddr>00e0-fc%02ld-%02ld%02ld</macAddr>\n"
                 "      <styleType>dynamic</styleType>\n      <ifName>Vlanif%ld</ifName>\n"
                 "      <slotId>1</slotId>\n      <work-if-name>100GE1/0/%ld</work-if-name>\n"
                 "      <vrfName>_public_</vrfName>\n    </arpTable>\n",
                 i >> 16, (i >> 8) & 255, i & 255, i % 100, (i / 100) % 100, (i / 10000) % 100,
                 10 + i % 50, 1 + i % 48);
  }
  std::fputs("  </arpTables>\n</arp>", f);
}

void GenMac(std::FILE* f, long n) {
  std::fputs("<mac xmlns=\"http://www.huawei.com/netconf/vrp/huawei-mac\">\n  <vlanFdbDynamics>\n", f);
  for (long i = 0; i < n; ++i) {
    std::fprintf(f,
                 "    <vlanFdbDynamic>\n      <slotId>1</slotId>\n      <vlanId>%ld</vlanId>\n"
                 "      <macAddress>00e0-fc%02ld-%02ld%02ld</macAddress>\n"
                 "      <macType>dynamic</macType>\n      <outIfName>10GE1/0/%ld</outIfName>\n"
                 "      <learnedPeriod>%ld</learnedPeriod>\n    </vlanFdbDynamic>\n",
                 10 + i % 50, i % 100, (i / 100) % 100, (i / 10000) % 100, 1 + i % 48, i % 3600);
  }
  std::fputs("  </vlanFdbDynamics>\n</mac>", f);
}

long RssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

long PeakKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// One decode; returns the number of entries, or -1 on failure.
long DecodeOurs(bool arp, const Result<std::string>& content) {
  if (arp) {
    auto got = GetArpTableResult(content);
    return got ? static_cast<long>(got->size()) : -1;
  }
  auto got = GetMacAddressResult(content);
  return got ? static_cast<long>(got->size()) : -1;
}

long DecodePugi(bool arp, const std::string& content) {
  pugi::xml_document doc;
  if (!doc.load_buffer(content.data(), content.size())) return -1;
  const char* list = arp ? "arpTables" : "vlanFdbDynamics";
  long n = 0;
  for (auto e : doc.document_element().child(list).children()) n += e.type() == pugi::node_element;
  return n;
}

int Run(int argc, char** argv) {
  if (argc < 5) {
    std::fputs("usage: decode_cli gen|ours|pugixml arp|mac N|FILE FILE|ITERS\n", stderr);
    return 2;
  }
  const std::string mode = argv[1];
  const bool arp = std::string(argv[2]) == "arp";
  if (mode == "gen") {
    std::FILE* f = std::fopen(argv[4], "w");
    if (!f) return 1;
    arp ? GenArp(f, std::atol(argv[3])) : GenMac(f, std::atol(argv[3]));
    return std::fclose(f) == 0 ? 0 : 1;
  }
  Result<std::string> content = std::string();
  {
    std::ifstream f(argv[3], std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    *content = std::move(ss).str();
  }
  const int iters = std::max(1, std::atoi(argv[4]));
  const long base = RssKb();
  std::vector<double> ms;
  long entries = 0;
  for (int i = 0; i < iters; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    entries = mode == "ours" ? DecodeOurs(arp, content) : DecodePugi(arp, *content);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (entries < 0) {
      std::fputs("decode failed\n", stderr);
      return 1;
    }
  }
  const double first = ms.front();
  std::sort(ms.begin(), ms.end());
  std::printf("entries=%ld first_ms=%.3f best_ms=%.3f median_ms=%.3f peak_kb=%ld\n", entries, first,
              ms.front(), ms[ms.size() / 2], PeakKb() - base);
  return 0;
}

}  // namespace
}  // namespace qos

int main(int argc, char** argv) { return qos::Run(argc, argv); }
