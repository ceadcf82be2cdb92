/*
 * Turns the loaded configuration into what a firing's NETCONF work needs: session options with
 * defaults filled in, a session bound to the firing's context, and the commit mode.
 */
#include "tasks/task_context.h"

#include <chrono>

namespace qos {

NetconfOptions NetconfOptionsOf(const Config& cfg) {
  NetconfOptions o;
  const auto& nc = cfg.netconf_user_config;
  o.known_hosts_file = nc.known_hosts_file;
  // Zero or a negative value leaves the time-out that NetconfOptions starts with.
  if (nc.rpc_timeout > 0) o.rpc_timeout = std::chrono::seconds(nc.rpc_timeout);
  o.max_message_bytes = PositiveOr(nc.max_message_bytes, kDefaultMaxMessageBytes);
  o.max_hello_bytes = PositiveOr(nc.max_hello_bytes, kDefaultMaxHelloBytes);
  return o;
}

Result<std::unique_ptr<NetconfManager>> TaskContext::Open(const std::string& swip) const {
  const auto& nc = cfg.netconf_user_config;
  auto opened = NewNetconfManager(swip, nc.port, nc.user_name, nc.password, netconf, firing);
  // Telling the mode never affects the session: an unknown name is skipped, and opened is returned
  // either way.
  if (opened && !nc.commit_mode.empty()) {
    if (auto wanted = ParseCommitMode(nc.commit_mode))
      fx.CommitModeOffered(swip, ResolveCommitMode(*wanted, (*opened)->Capabilities()));
  }
  return opened;
}

Result<CommitMode> CommitModeOf(const Config& cfg) {
  const std::string& name = cfg.netconf_user_config.commit_mode;
  return name.empty() ? CommitMode::kRunning : ParseCommitMode(name);
}

}  // namespace qos
