// TaskEnv: what an integration test of a task body needs, all on loopback.
//
//   TaskEnv env(2);                       // switches 127.0.0.1 and 127.0.0.2
//   env.AnswerData(kPathGetHighGb, json::array({...}));
//   env.SetRateLimits(0, {{"100GE1/0/1", 1000}});
//   env.Fire("QosLimit", env.Deadline(30s), 1);
//   EXPECT_THAT(env.Log("limitTask"), Contains("INFO SetQosLimit Task ..."));
//
// It starts a central-sim (central server and DingTalk robot sink, signature
// checked with test credentials) and a fleet of switch-sims sharing one port,
// writes their known_hosts, and builds a Config pointing at them.
// Logs: the process keeps one temporary agent root for all TaskEnvs (the task
// loggers are cached per process); the working directory is its bin/, the main
// logger writes to its logs/, and Log() returns only the lines written since
// this TaskEnv was built.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "central-sim/central_sim.h"
#include "config/config.h"
#include "netconf/records.h"
#include "switch-sim/switch_sim.h"
#include "tasks/effects.h"
#include "tasks/task_kind.h"

namespace qos::testing {

inline constexpr const char* kTestKgGroup = "kg-test";
inline constexpr const char* kTestRobotToken = "test-token";
inline constexpr const char* kTestRobotSecret = "SECtest";

class TaskEnv {
 public:
  // Starts `switches` simulated switches at 127.0.0.1, 127.0.0.2, ...
  explicit TaskEnv(int switches = 1);
  // The same, switch i advertising capabilities[i] (full URNs,
  // switch-sim/modules.h) after the base ones; none past the list's end.
  TaskEnv(int switches, const std::vector<std::vector<std::string>>& capabilities);
  ~TaskEnv();  // cancels app(), stops the simulators
  TaskEnv(const TaskEnv&) = delete;
  TaskEnv& operator=(const TaskEnv&) = delete;

  static std::string Address(int i) { return "127.0.0." + std::to_string(i + 1); }
  // An address no simulator listens on: connections are refused.
  static std::string DeadAddress() { return "127.0.0.250"; }

  // Edit before a run; each firing reads it as it is then.
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  Config& cfg() { return *cfg_; }
  // One firing of the kind named task on the agent's real effects, as the
  // task manager's body thread runs it (without the wrapper's deadline wait
  // and main-log lines); what it met is counted in tally. force: as `run
  // TASK --force`.
  Result<void> Fire(const std::string& task, const Context& deadline, int64_t task_delay = 180,
                    FiringTallyPtr tally = std::make_shared<FiringTally>(), bool force = false);
  // What the kinds keep across this env's firings (QosLimit's pending lowering).
  TaskState& state() { return *state_; }  // NOLINT(readability-identifier-naming): accessor
  // "main" and every kind's log family.
  static std::vector<std::string> LogNames();
  // The application context (cancel() = the agent stops).
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  const Context& app() const { return app_; }
  // A run's deadline context: a child of app() ending after d.
  Context Deadline(std::chrono::milliseconds d) const;

  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  centralsim::CentralSim& central() { return *central_; }
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  switchsim::SwitchSim& fleet() { return *fleet_; }
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  switchsim::Switch& sw(int i = 0) { return fleet_->at(Address(i)); }

  // The central server answers path with {"code":0,"message":"success","data":data}.
  void AnswerData(const std::string& path, const nlohmann::json& data);

  // Switch tables, read and written directly in the simulator's datastore.
  std::vector<QosIfLr> RateLimits(int i = 0);
  void SetRateLimits(int i, const std::vector<QosIfLr>& rows);
  std::vector<InterfaceDs> DsTrusts(int i = 0);
  void SetDsTrusts(int i, const std::vector<InterfaceDs>& rows);
  // The operations switch i received, in order ("get-config", "edit-config", ...).
  std::vector<std::string> Ops(int i = 0);
  // The <config> payloads of the edit-configs switch i received.
  std::vector<std::string> Edits(int i = 0);
  // Distinct NETCONF sessions switch i served.
  size_t Sessions(int i = 0);

  // Lines of logs/<name>_*.log written since this TaskEnv was built, as
  // "LEVEL message" ("main" is the main logger).
  std::vector<std::string> Log(const std::string& name) const;
  // Alerts the robot sink received, as "title|module|switchIp|cause" (the
  // module, switch IP and cause cut from the markdown text).
  std::vector<std::string> Alerts() const;
  // Log(name) as it stood when the robot received alert k (0-based), so a
  // test can tell whether a line was written before or after its alert.
  std::vector<std::string> LogAtAlert(size_t k, const std::string& name) const;

  // A configuration file for the built agent against these simulators:
  // netconfUserConfig (kg group, port, credentials, known_hosts, then the
  // lines `netconfExtra`), the `cronTasks` entries, the robot, the central
  // server, then the lines `extra`.
  std::string AgentConfig(const std::string& cron_tasks, const std::string& netconf_extra = "",
                          const std::string& extra = "") const;

  // The process-wide agent root (bin/, conf/, logs/).
  static std::string RootDir();

 private:
  Config* cfg_;       // never freed: a detached body may still read it
  TaskState* state_;  // never freed, for the same reason
  Context app_;
  std::unique_ptr<centralsim::CentralSim> central_;
  std::unique_ptr<switchsim::SwitchSim> fleet_;
  std::map<std::string, size_t> log_start_;
  mutable std::mutex alert_mu_;
  std::vector<std::map<std::string, size_t>> log_at_alert_;  // guarded by alertMu_: lines per log
};

}  // namespace qos::testing
