#include "alert/log_failure_alert.h"

#include <memory>
#include <thread>

#include "alert/dingtalk.h"

namespace qos {

bool AlertGate::Pass(std::chrono::steady_clock::time_point now) {
  MutexLock lk(mu_);
  if (passed_ && now - last_ < every_) return false;
  passed_ = true;
  last_ = now;
  return true;
}

LogWriteFailureHandler LogWriteFailureAlert(const Config& conf) {
  auto gate = std::make_shared<AlertGate>(std::chrono::hours(1));
  return [&conf, gate](const std::string& logger, const Error& error) {
    if (!gate->Pass(std::chrono::steady_clock::now())) return;
    // The alert logs its outcome to the main log; should that be the failing
    // logger, the line is lost quietly and this handler is not called again.
    std::thread([&conf, text = Strf("%s: %v", logger, error)] {
      SendDingTalkNotificationFormat(conf, "Qos任务中心", "log write failed",
                                     conf.netconf_user_config.kg_group, "", text);
    }).detach();
  };
}

}  // namespace qos
