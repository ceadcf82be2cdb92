#include "tasks/task_context.h"

#include <chrono>

namespace qos {

NetconfOptions NetconfOptionsOf(const Config& cfg) {
  NetconfOptions o;
  const auto& nc = cfg.NetConfUserConfig_;
  o.knownHostsFile = nc.KnownHostsFile;
  if (nc.RpcTimeout > 0) o.rpcTimeout = std::chrono::seconds(nc.RpcTimeout);
  o.maxMessageBytes = PositiveOr(nc.MaxMessageBytes, kDefaultMaxMessageBytes);
  o.maxHelloBytes = PositiveOr(nc.MaxHelloBytes, kDefaultMaxHelloBytes);
  return o;
}

Result<std::unique_ptr<NetconfManager>> TaskContext::Open(const std::string& swip) const {
  const auto& nc = cfg.NetConfUserConfig_;
  return NewNetconfManager(swip, nc.Port, nc.UserName, nc.Password, netconf);
}

}  // namespace qos
