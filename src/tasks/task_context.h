// TaskContext: what every task class is built on — the configuration, the
// agent's and the firing's contexts, the NETCONF options and the effects it
// acts through.
// One per firing, cheap to copy; cfg and fx must outlive every task built on it.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "netconf/manager.h"
#include "netconf/transaction.h"
#include "tasks/effects.h"

namespace qos {

struct TaskContext {
  const Config& cfg;
  Context app;  // ends when the agent stops
  NetconfOptions netconf;
  TaskEffects& fx;
  // The firing's deadline context: the sessions Open makes end with it.
  Context firing = app;
  // This firing writes past the change budget and the rate-drop limit
  // (`run TASK --force`); the canary and the failure threshold still hold.
  bool force = false;

  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  const std::string& kg_group() const { return cfg.netconf_user_config.kg_group; }
  const SafetySettings& safety() const {  // NOLINT(readability-identifier-naming): accessor
    return cfg.safety;
  }
  // How many switch sessions a step over many switches may hold at once.
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  int parallel_sessions() const { return ParallelSessionsOf(cfg.netconf_user_config); }
  // The central server's URL for an endpoint path.
  std::string Url(const char* path) const { return cfg.switch_qos_server.url + path; }
  // Opens a session to swip with the configured port and credentials, bound
  // to `firing`; the error of NewNetconfManager comes back unchanged. With
  // commitMode set, tells fx the mode a write would use there.
  Result<std::unique_ptr<NetconfManager>> Open(const std::string& swip) const;
};

// The NETCONF options of a configuration: time-outs and message bounds.
NetconfOptions NetconfOptionsOf(const Config& cfg);

// netconfUserConfig.commitMode (absent: running); an unknown name fails
// (start-up refuses one before any firing).
Result<CommitMode> CommitModeOf(const Config& cfg);

}  // namespace qos
