// The simulators as child processes, for tests that measure their own
// process (open descriptors, threads, memory) or run the agent binary: the
// switches' sockets and threads then never mix with the agent's.
//
//   SwitchSimProcess sw(dir, yaml);   // switch-sim --scenario dir/switches.yaml --port 0
//   CentralSimProcess central(dir, answers);
//   central.Answer(otherAnswers);     // rewrites the scenario and sends SIGHUP
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "support/subprocess.h"
#include "support/temp_root.h"

namespace qos::testing {

inline const std::string kSwitchSimProgram = std::string(QOS_BINARY_DIR) + "/switch-sim";
inline const std::string kCentralSimProgram = std::string(QOS_BINARY_DIR) + "/central-sim";

// Waits until the child's standard output matches re; the first group.
inline std::string AwaitOutput(Subprocess& p, const std::string& re) {
  std::smatch m;
  std::string out;
  const std::regex rx(re);
  bool seen = WaitUntil([&] {
    out = p.Stdout();
    return std::regex_search(out, m, rx) || !p.Running();
  });
  out = p.Stdout();
  if (!seen || !std::regex_search(out, m, rx)) {
    ADD_FAILURE() << "no \"" << re << "\" from the simulator; stdout: " << out
                  << " stderr: " << p.Stderr();
    return "";
  }
  return m.size() > 1 ? m[1].str() : m[0].str();
}

// Stops a child with SIGTERM (by its PID) and reaps it.
inline void StopChild(Subprocess& p) {
  p.Signal(SIGTERM);
  if (!p.Wait(std::chrono::seconds(20))) ADD_FAILURE() << "a simulator did not stop on SIGTERM";
}

class SwitchSimProcess {
 public:
  // scenarioYaml: the switches part of a switch-sim scenario; the port, host
  // key and known_hosts lines are added here.
  SwitchSimProcess(const std::string& dir, const std::string& scenario_yaml) : dir_(dir) {
    WriteFile(dir + "/switches.yaml", "hostKeyFile: " + dir + "/host_key\nknownHostsFile: " +
                                          known_hosts() + "\n" + scenario_yaml);
    proc_ = std::make_unique<Subprocess>(
        kSwitchSimProgram,
        std::vector<std::string>{"--scenario", dir + "/switches.yaml", "--port", "0"}, dir);
    const std::string port = AwaitOutput(*proc_, "listening on port (\\d+)");
    port_ = port.empty() ? 0 : std::stoi(port);
  }
  ~SwitchSimProcess() { StopChild(*proc_); }

  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  int port() const { return port_; }
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  std::string known_hosts() const { return dir_ + "/known_hosts"; }

 private:
  std::string dir_;
  std::unique_ptr<Subprocess> proc_;
  int port_ = 0;
};

class CentralSimProcess {
 public:
  // robot: {"accessToken": ..., "secret": ...} for the robot sink's checks.
  // host: the loopback address it listens on.
  CentralSimProcess(const std::string& dir, const nlohmann::json& robot,
                    const nlohmann::json& answers, const std::string& host = "127.0.0.1")
      : path_(dir + "/central-" + host + ".json"), robot_(robot), host_(host) {
    Write(answers);
    proc_ = std::make_unique<Subprocess>(
        kCentralSimProgram, std::vector<std::string>{"--scenario", path_, "--port", "0"}, dir);
    base_url_ = AwaitOutput(*proc_, "listening on (http://127\\.\\d+\\.\\d+\\.\\d+:\\d+)");
  }
  ~CentralSimProcess() { StopChild(*proc_); }

  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  std::string base_url() const { return base_url_; }
  // Replaces the answers (a scenario's "answers" object) and waits until the
  // simulator has read them.
  void Answer(const nlohmann::json& answers) {
    Write(answers);
    const size_t before = Count(proc_->Stdout(), "answers reloaded");
    proc_->Signal(SIGHUP);
    if (!WaitUntil([&] { return Count(proc_->Stdout(), "answers reloaded") > before; }))
      ADD_FAILURE() << "central-sim did not reload its answers: " << proc_->Stdout();
  }
  // Lines of its standard output that contain text (alerts print as "alert ...").
  size_t Printed(const std::string& text) const { return Count(proc_->Stdout(), text); }

 private:
  static size_t Count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
  }
  void Write(const nlohmann::json& answers) const {
    nlohmann::json scenario = {
        {"host", host_}, {"robot", robot_}, {"answers", answers}, {"printRequests", true}};
    WriteFile(path_ + ".tmp",
              scenario.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    std::rename((path_ + ".tmp").c_str(), path_.c_str());
  }

  std::string path_;
  nlohmann::json robot_;
  std::string host_;
  std::unique_ptr<Subprocess> proc_;
  std::string base_url_;
};

}  // namespace qos::testing
