// central-sim: the simulated central server and DingTalk robot as a program.
//
//   central-sim [--scenario FILE] [--host 127.0.0.1] [--port N] [--tls-dir DIR]
//
// --tls-dir makes a fresh test CA and server certificate in DIR (ca.pem,
// server.pem, server.key) and serves HTTPS; point switchQosServer.caFile at
// DIR/ca.pem. Prints each report and alert as one line. SIGHUP re-reads the
// scenario's answers; SIGINT or SIGTERM stop it.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>

#include "central-sim/central_sim.h"
#include "central-sim/test_pki.h"

namespace {

int Usage() {
  std::cerr << "usage: central-sim [--scenario FILE] [--host ADDR] [--port N] [--tls-dir DIR]\n";
  return 2;
}

std::mutex g_out_mu;
void Print(const std::string& line) {
  std::lock_guard lk(g_out_mu);
  char ts[16];
  std::time_t now = std::time(nullptr);
  std::strftime(ts, sizeof ts, "%H:%M:%S", std::localtime(&now));
  std::cout << "[" << ts << "] " << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario, tls_dir, host;
  int port = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    if (a == "--scenario")
      scenario = argv[++i];
    else if (a == "--host")
      host = argv[++i];
    else if (a == "--port")
      port = std::atoi(argv[++i]);
    else if (a == "--tls-dir")
      tls_dir = argv[++i];
    else
      return Usage();
  }

  centralsim::Options options;
  std::map<std::string, centralsim::Answer> answers;
  std::string err;
  if (!scenario.empty() && !centralsim::LoadScenario(scenario, &options, &answers, &err)) {
    std::cerr << "central-sim: " << err << "\n";
    return 1;
  }
  if (!host.empty()) options.host = host;
  if (port >= 0) options.port = port;
  std::unique_ptr<centralsim::TestCa> ca;
  if (!tls_dir.empty()) {
    ca = centralsim::TestCa::Create(tls_dir, &err);
    if (!ca || !ca->Issue("server", {"DNS:localhost", "IP:" + options.host}, &options.cert_file,
                          &options.key_file, &err)) {
      std::cerr << "central-sim: " << err << "\n";
      return 1;
    }
  }
  options.on_event = Print;

  // Signals are taken by sigwait on this thread; block them before any other
  // thread starts so that none of those receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  centralsim::CentralSim sim(options);
  for (auto& [p, a] : answers) sim.SetAnswer(p, a);
  if (!sim.Start(&err)) {
    std::cerr << "central-sim: " << err << "\n";
    return 1;
  }
  Print("listening on " + sim.base_url() + " (robot sink " + sim.robot_url() + ")");
  if (ca) Print("CA certificate " + ca->ca_file());

  for (;;) {
    int sig = 0;
    sigwait(&set, &sig);
    if (sig != SIGHUP) break;
    if (scenario.empty()) continue;
    centralsim::Options ignored;
    if (!centralsim::LoadScenario(scenario, &ignored, &answers, &err)) {
      Print("reload failed: " + err);
      continue;
    }
    for (auto& [p, a] : answers) sim.SetAnswer(p, a);
    Print("answers reloaded from " + scenario);
  }
  sim.Stop();
  Print("stopped");
  return 0;
}
