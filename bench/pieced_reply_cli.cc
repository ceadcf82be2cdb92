// Hellos and calls against a NETCONF server that writes every message in
// pieces with short gaps (sshd running tests/netconf/fixtures/pieced_netconf.cc
// as its "netconf" subsystem): how evenly the SSH transport's reader wakes for
// each piece. A reader that misses a piece libssh already took in sleeps out
// its 200 ms poll backstop, so the slowest exchange shows it.
//
//   pieced_reply_cli SESSIONS CALLS    SESSIONS times: dial, hello, CALLS gets, close
//
// The connection comes from the environment: NC_HOST, NC_PORT, NC_USER,
// NC_PASS, NC_KNOWN_HOSTS. Prints one line: hello_median_ms, hello_max_ms,
// call_median_ms, call_max_ms, ratio (slowest call / median call), slow_calls
// (over 100 ms), lost (the transport's lost wake-ups: exchanges that waited
// for the backstop), exchanges (hellos and calls).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_session.h"
#include "netconf/session.h"
#include "netconf/ssh_transport.h"

namespace qos {
namespace {

using bench::Clock, bench::Median, bench::MsSince;

double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

int Run(int argc, char** argv) {
  if (argc != 3) return std::fputs("usage: pieced_reply_cli SESSIONS CALLS\n", stderr), 2;
  const int sessions = std::max(1, std::atoi(argv[1])), calls = std::max(1, std::atoi(argv[2]));
  const std::string get =
      "<get><filter type=\"subtree\"><system "
      "xmlns=\"http://www.huawei.com/netconf/vrp/huawei-system\">"
      "<systemInfo><productVer/></systemInfo></system></filter></get>";
  std::vector<double> hellos, rpcs;
  for (int s = 0; s < sessions; ++s) {
    auto t = DialSsh(bench::ServerFromEnv());
    if (!t) return std::fprintf(stderr, "%s\n", t.error().text().c_str()), 1;
    auto t0 = Clock::now();
    auto session = NetconfSession::Open(std::move(*t), std::chrono::seconds(30));
    if (!session) return std::fprintf(stderr, "%s\n", session.error().text().c_str()), 1;
    hellos.push_back(MsSince(t0));
    for (int i = 0; i < calls; ++i) {
      t0 = Clock::now();
      auto reply = (*session)->Call(get);
      if (!reply) return std::fprintf(stderr, "%s\n", reply.error().text().c_str()), 1;
      rpcs.push_back(MsSince(t0));
    }
    (void)(*session)->Close();
  }
  const auto slow = std::count_if(rpcs.begin(), rpcs.end(), [](double ms) { return ms > 100; });
  std::printf(
      "hello_median_ms=%.3f hello_max_ms=%.3f call_median_ms=%.3f call_max_ms=%.3f ratio=%.2f "
      "slow_calls=%ld lost=%llu "
      "exchanges=%zu\n",
      Median(hellos), Max(hellos), Median(rpcs), Max(rpcs), Max(rpcs) / Median(rpcs),
      static_cast<long>(slow), static_cast<unsigned long long>(SshLostWakeups()),
      hellos.size() + rpcs.size());
  return 0;
}

}  // namespace
}  // namespace qos

int main(int argc, char** argv) { return qos::Run(argc, argv); }
