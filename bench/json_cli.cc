// Central-server answer decoding as one process sees it, for side-by-side
// runs with Go's encoding/json over the same file.
//
//   json_cli gen burst|interface N FILE           write an answer of N entries
//   json_cli ours|dom burst|interface FILE ITERS [thread]
//
// ours decodes as the client does (DecodeAnswer, the body read in place);
// dom as it did before (ParseAnswer's DOM, then DecodeJson of data). With
// "thread" every decode runs on a fresh std::thread, as a firing's body does
// (timed within the thread: its start and join are not the decode's). Faults
// are the whole process's, as the kernel counts them.
// One line of key=value pairs: entries, first_ms (the first decode in this
// fresh process), best_ms and median_ms over ITERS, peak_kb (peak resident
// growth over the resident size once the file is read), faults (minor page
// faults of the median decode after the first).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/answer.h"
#include "api/records.h"
#include "base/allocator.h"
#include "support/proc_status.h"

namespace qos {
namespace {

// ~61 bytes a port, as get_uplink_port_burst_status sends them.
void GenBurst(std::ostream& out, size_t n) {
  out << R"({"code":0,"message":"success","data":{"kg_group":"kg-bench","switch_name":"core-1",)"
      << R"("switch_type":1,"switch_IP":"127.0.0.1","ports":[)";
  for (size_t i = 0; i < n; ++i) {
    out << (i ? "," : "") << R"({"uplink_port":"100GE)" << 1 + i / 4096 << "/0/" << i % 4096
        << R"(","status":")" << 1 + i % 2 << R"(","bandwidth":)" << 100000 + i % 900000 << "}";
  }
  out << "]}}";
}

// get_interface_ds: switches of 1000 interfaces each.
void GenInterface(std::ostream& out, size_t n) {
  out << R"({"code":0,"message":"success","data":{"kg_group":"kg-bench","switches":[)";
  for (size_t i = 0; i < n; ++i) {
    if (i % 1000 == 0) {
      if (i) out << "]},";
      out << R"({"swip":"10.)" << i / 256000 % 256 << "." << i / 1000 % 256
          << R"(.1","switch_name":"acc-)" << i / 1000 << R"(","switch_type":"2","interfaces":[)";
    } else {
      out << ",";
    }
    out << R"({"name":"10GE1/0/)" << i % 1000 << R"(","ds":"ds)" << i % 8 << R"("})";
  }
  out << (n ? "]}" : "") << "]}}";
}

long Faults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

template <class T>
long Entries(const T& v) {
  if constexpr (std::is_same_v<T, BurstWithUplinkPortResp>) {
    return static_cast<long>(v.ports.size());
  } else {
    long n = 0;
    for (const auto& s : v.switches) n += static_cast<long>(s.interfaces.size());
    return n;
  }
}

// One decode; the number of entries, or -1 on failure.
template <class T>
long Decode(bool dom, const std::string& body) {
  T out;
  if (dom) {
    ApiResponse env;
    if (!ParseAnswer(body, &env) || !DecodeJson(env.data, out)) return -1;
  } else if (!DecodeAnswer(body, &out)) {
    return -1;
  }
  return Entries(out);
}

template <class T>
int Run(bool dom, const std::string& body, int iters, bool on_thread) {
  const long base = static_cast<long>(testing::ProcStatusKb("VmRSS"));
  std::vector<double> ms;
  std::vector<long> faults;
  long entries = 0;
  for (int i = 0; i < iters; ++i) {
    const auto timed = [&] {
      const long f0 = Faults();
      const auto t0 = std::chrono::steady_clock::now();
      entries = Decode<T>(dom, body);
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      faults.push_back(Faults() - f0);
    };
    if (on_thread) {
      std::thread(timed).join();
    } else {
      timed();
    }
    if (entries < 0) {
      std::fputs("decode failed\n", stderr);
      return 1;
    }
  }
  const double first = ms.front();
  std::sort(ms.begin(), ms.end());
  std::vector<long> later(faults.begin() + (faults.size() > 1), faults.end());
  std::sort(later.begin(), later.end());
  std::printf(
      "entries=%ld first_ms=%.3f best_ms=%.3f median_ms=%.3f peak_kb=%ld faults=%ld "
      "first_faults=%ld\n",
      entries, first, ms.front(), ms[ms.size() / 2],
      static_cast<long>(testing::ProcStatusKb("VmHWM")) - base, later[later.size() / 2],
      faults.front());
  return 0;
}

int Main(int argc, char** argv) {
  if (argc < 5) {
    std::fputs("usage: json_cli gen|ours|dom burst|interface N|FILE FILE|ITERS [thread]\n", stderr);
    return 2;
  }
  const std::string mode = argv[1];
  const bool burst = std::string(argv[2]) == "burst";
  if (mode == "gen") {
    std::ofstream f(argv[4], std::ios::binary);
    const size_t n = static_cast<size_t>(std::atol(argv[3]));
    burst ? GenBurst(f, n) : GenInterface(f, n);
    return f.flush() ? 0 : 1;
  }
  ReturnFreedMemoryToTheSystem();  // as the agent does at start-up
  std::string body;
  {
    std::ifstream f(argv[3], std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    body = std::move(ss).str();
    body.reserve(body.size() + kAnswerPadding);  // as the HTTP client keeps it
  }
  const int iters = std::max(1, std::atoi(argv[4]));
  const bool on_thread = argc > 5 && std::string(argv[5]) == "thread";
  const bool dom = mode == "dom";
  return burst ? Run<BurstWithUplinkPortResp>(dom, body, iters, on_thread)
               : Run<KgInterfaceResp>(dom, body, iters, on_thread);
}

}  // namespace
}  // namespace qos

int main(int argc, char** argv) { return qos::Main(argc, argv); }
