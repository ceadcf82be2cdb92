#include "tasks/effects.h"

#include "alert/dingtalk.h"
#include "http/client.h"

namespace qos {

Result<void> AgentEffects::Post(const std::string& url, const std::string& body,
                                const Context& ctx) {
  return DoPOST(url, body, nullptr, nullptr, &ctx);
}

void AgentEffects::Alert(const std::string& title, const std::string& module,
                         const std::string& kg_name, const std::string& swip,
                         const std::string& cause) {
  tally_->CountAlert();
  SendDingTalkNotificationFormat(cfg_, title, module, kg_name, swip, cause);
}

}  // namespace qos
