#include "tasks/qos_task.h"

#include <chrono>

namespace qos {

NetconfOptions QosTask::netconfOptions() const {
  NetconfOptions o;
  const auto& nc = Cfg.NetConfUserConfig_;
  o.knownHostsFile = nc.KnownHostsFile;
  if (nc.RpcTimeout > 0) o.rpcTimeout = std::chrono::seconds(nc.RpcTimeout);
  o.maxMessageBytes = PositiveOr(nc.MaxMessageBytes, kDefaultMaxMessageBytes);
  o.maxHelloBytes = PositiveOr(nc.MaxHelloBytes, kDefaultMaxHelloBytes);
  return o;
}

Result<std::unique_ptr<NetconfManager>> QosTask::initNetconfManager(const std::string& swip) const {
  const auto& nc = Cfg.NetConfUserConfig_;
  return NewNetconfManager(swip, nc.Port, nc.UserName, nc.Password, netconfOptions());
}

}  // namespace qos
