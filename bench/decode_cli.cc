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

#include "netconf/op_results.h"
#include "support/proc_status.h"
#include "switch-sim/tables.h"

namespace qos {
namespace {

// N entries of the simulated switch's synthetic table, laid out as a switch
// sends them (~280 bytes per ARP entry, indented).
bool Gen(bool arp, size_t n, const char* path) {
  std::ofstream f(path, std::ios::binary);
  f << switchsim::GeneratedModuleText(arp ? "arp" : "mac", n, true);
  return static_cast<bool>(f.flush());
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
  if (mode == "gen") return Gen(arp, static_cast<size_t>(std::atol(argv[3])), argv[4]) ? 0 : 1;
  Result<std::string> content = std::string();
  {
    std::ifstream f(argv[3], std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    *content = std::move(ss).str();
  }
  const int iters = std::max(1, std::atoi(argv[4]));
  const long base = static_cast<long>(testing::ProcStatusKb("VmRSS"));
  std::vector<double> ms;
  long entries = 0;
  for (int i = 0; i < iters; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    entries = mode == "ours" ? DecodeOurs(arp, content) : DecodePugi(arp, *content);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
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
