#include "tasks/qos_task.h"

namespace qos {

NetconfOptions QosTask::netconfOptions() const { return NetconfOptionsOf(Cfg); }

Result<std::unique_ptr<NetconfManager>> QosTask::initNetconfManager(const std::string& swip) const {
  const auto& nc = Cfg.NetConfUserConfig_;
  return NewNetconfManager(swip, nc.Port, nc.UserName, nc.Password, netconfOptions());
}

}  // namespace qos
