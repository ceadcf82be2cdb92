// switch-sim: simulated switches for the demo and for interop tests.
//
//   switch-sim --scenario FILE [--port N] [--host-key FILE] [--known-hosts FILE] [--print-changes]
//       serves every switch of the scenario over SSH on loopback until SIGINT/SIGTERM
//   switch-sim --stdio --scenario FILE [--switch ADDRESS] [--print-changes]
//       one NETCONF session on stdin/stdout (an sshd "netconf" subsystem);
//       changes go to stderr
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "base/strf.h"
#include "switch-sim/engine.h"
#include "switch-sim/scenario.h"

namespace {

using namespace qos;
using namespace qos::switchsim;

struct Args {
  std::string scenario, host_key, known_hosts, address;
  int port = -1;  // -1: the scenario's
  bool stdio = false, print_changes = false;
};

int Usage() {
  std::fprintf(
      stderr,
      "usage: switch-sim --scenario FILE [--port N] [--host-key FILE] [--known-hosts FILE] "
      "[--print-changes]\n"
      "       switch-sim --stdio --scenario FILE [--switch ADDRESS] [--print-changes]\n");
  // 2 marks a wrong command line; failures after parsing return 1.
  return 2;
}

// Returns false, which main answers with the usage text, for an unknown option, a missing value or
// no scenario. An option given twice keeps its last value.
bool ParseArgs(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument by advancing i. On the last argument it fails, and the option then
    // falls through the remaining tests to the final return false.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string port;
    if (arg == "--scenario" && value(a.scenario)) continue;
    if (arg == "--host-key" && value(a.host_key)) continue;
    if (arg == "--known-hosts" && value(a.known_hosts)) continue;
    if (arg == "--switch" && value(a.address)) continue;
    if (arg == "--port" && value(port)) {
      a.port = std::atoi(port.c_str());
      continue;
    }
    if (arg == "--stdio")
      a.stdio = true;
    else if (arg == "--print-changes")
      a.print_changes = true;
    else
      return false;
  }
  return !a.scenario.empty();
}

int RunStdio(const Scenario& sc, const Args& a) {
  // front() needs a non-empty list, which ParseScenario guarantees.
  const SwitchScenario* chosen = &sc.switches.front();
  if (!a.address.empty()) {
    chosen = nullptr;
    for (const SwitchScenario& s : sc.switches)
      if (s.config.address == a.address) chosen = &s;
    if (!chosen) {
      std::fprintf(stderr, "switch-sim: no switch %s in the scenario\n", a.address.c_str());
      return 1;
    }
  }
  // Otherwise writing to a pipe whose reader has gone would kill the process instead of making the
  // write fail.
  std::signal(SIGPIPE, SIG_IGN);
  Switch sw(chosen->config);
  if (auto r = Populate(sw, *chosen); !r) {
    std::fprintf(stderr, "switch-sim: %s\n", r.error().text().c_str());
    return 1;
  }
  // Set only after Populate, so the scenario's initial data is not reported as changes. Stdout is
  // not free for them, because it carries the NETCONF session.
  if (a.print_changes)
    sw.SetChangeSink([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  FdStream stream(STDIN_FILENO, STDOUT_FILENO);
  ServeSession(sw, stream, Context::Background());
  return 0;
}

int RunFleet(const Scenario& sc, const Args& a) {
  // Must be done before StartScenario: a thread started earlier would keep these signals
  // unblocked, and a SIGINT delivered to it would end the process without reaching Stop.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every thread inherits the mask; sigwait below
  std::signal(SIGPIPE, SIG_IGN);

  FleetOptions opts;
  opts.host_key_file = a.host_key;
  if (a.print_changes)
    opts.change_sink = [](const std::string& line) {
      std::printf("%s\n", line.c_str()), std::fflush(stdout);
    };
  // sc is const, so command-line values go into a copy. Only -1 keeps the scenario's port; --port
  // 0 replaces it. The host key travels in opts instead, where an empty name makes StartScenario
  // use the scenario's.
  Scenario copy = sc;
  if (a.port >= 0) copy.port = a.port;
  if (!a.known_hosts.empty()) copy.known_hosts_file = a.known_hosts;
  auto sim = StartScenario(copy, std::move(opts));
  if (!sim) {
    std::fprintf(stderr, "switch-sim: %s\n", sim.error().text().c_str());
    return 1;
  }
  std::string addresses;
  for (Switch* sw : (*sim)->switches()) addresses += " " + sw->address();
  std::printf("switch-sim: listening on port %d for%s\n", (*sim)->port(), addresses.c_str());
  // Stdout is block buffered on a pipe or file, so without the flush a program waiting for this
  // line would not see it.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (*sim)->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!ParseArgs(argc, argv, a)) return Usage();
  auto sc = LoadScenario(a.scenario);
  if (!sc) {
    std::fprintf(stderr, "switch-sim: %s\n", sc.error().text().c_str());
    return 1;
  }
  return a.stdio ? RunStdio(*sc, a) : RunFleet(*sc, a);
}
