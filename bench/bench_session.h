// What the session benchmarks share: the server they dial, named by the
// environment (NC_HOST, NC_PORT, NC_USER, NC_PASS, NC_KNOWN_HOSTS), and the
// timing of their exchanges.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "netconf/ssh_transport.h"

namespace qos::bench {

using Clock = std::chrono::steady_clock;

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The server from the environment; an unset variable is "" (the port 0).
inline SshDialOptions ServerFromEnv() {
  return {.host = Env("NC_HOST"),
          .port = std::atol(Env("NC_PORT").c_str()),
          .username = Env("NC_USER"),
          .password = Env("NC_PASS"),
          .known_hosts_file = Env("NC_KNOWN_HOSTS")};
}

inline double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace qos::bench
