#include "tasks/task_context.h"

#include <chrono>

namespace qos {

NetconfOptions NetconfOptionsOf(const Config& cfg) {
  NetconfOptions o;
  const auto& nc = cfg.netconf_user_config;
  o.known_hosts_file = nc.known_hosts_file;
  if (nc.rpc_timeout > 0) o.rpc_timeout = std::chrono::seconds(nc.rpc_timeout);
  o.max_message_bytes = PositiveOr(nc.max_message_bytes, kDefaultMaxMessageBytes);
  o.max_hello_bytes = PositiveOr(nc.max_hello_bytes, kDefaultMaxHelloBytes);
  return o;
}

Result<std::unique_ptr<NetconfManager>> TaskContext::Open(const std::string& swip) const {
  const auto& nc = cfg.netconf_user_config;
  return NewNetconfManager(swip, nc.port, nc.user_name, nc.password, netconf, firing);
}

}  // namespace qos
