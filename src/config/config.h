// The configuration file's records. One Config is loaded at start-up and then
// shared read-only for the life of the process.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/fields.h"

namespace qos {

struct NetConfUserConfig {
  std::string KgGroup;
  int64_t Port = 0;
  std::string UserName;
  std::string Password;
  // Added settings: where the switches' host keys are checked, and the bound
  // on every NETCONF exchange (seconds).
  std::string KnownHostsFile = "../conf/known_hosts";
  int64_t RpcTimeout = 120;

  static constexpr auto fields() {
    using T = NetConfUserConfig;
    return std::tuple{Field("KgGroup", "kgGroup", &T::KgGroup), Field("Port", "port", &T::Port),
                      Field("UserName", "username", &T::UserName),
                      Field("Password", "password", &T::Password),
                      Field("KnownHostsFile", "knownHostsFile", &T::KnownHostsFile),
                      Field("RpcTimeout", "rpcTimeout", &T::RpcTimeout)};
  }
};

struct Task {
  bool Enable = false;
  std::string TaskName;  // YAML "task": a TaskType
  std::string CronExpression;
  int64_t TaskDelay = 0;
  int64_t TaskTimeout = 0;

  static constexpr auto fields() {
    return std::tuple{Field("Enable", "enable", &Task::Enable),
                      Field("Task", "task", &Task::TaskName),
                      Field("CronExpression", "cronExpression", &Task::CronExpression),
                      Field("TaskDelay", "taskDelay", &Task::TaskDelay),
                      Field("TaskTimeout", "taskTimeout", &Task::TaskTimeout)};
  }
};

struct DingTalk {
  std::string DingTalkAccessToken;
  std::string DingTalkSign;
  std::string WebhookUrl = "https://oapi.dingtalk.com/robot/send";

  static constexpr auto fields() {
    return std::tuple{Field("DingTalkAccessToken", "dingTalkAccessToken", &DingTalk::DingTalkAccessToken),
                      Field("DingTalkSign", "dingTalkSign", &DingTalk::DingTalkSign),
                      Field("WebhookUrl", "webhookUrl", &DingTalk::WebhookUrl)};
  }
};

struct SwitchQosServer {
  std::string Url;
  std::string CaFile;  // empty: the system's trusted CAs

  static constexpr auto fields() {
    return std::tuple{Field("Url", "url", &SwitchQosServer::Url),
                      Field("CaFile", "caFile", &SwitchQosServer::CaFile)};
  }
};

struct Config {
  NetConfUserConfig NetConfUserConfig_;
  std::vector<Task> CronTask;
  DingTalk DingTalk_;
  SwitchQosServer SwitchQosServer_;

  static constexpr auto fields() {
    return std::tuple{Field("NetConfUserConfig", "netconfUserConfig", &Config::NetConfUserConfig_),
                      Field("CronTask", "cronTask", &Config::CronTask),
                      Field("DingTalk", "dingTalk", &Config::DingTalk_),
                      Field("SwitchQosServer", "switchQosServer", &Config::SwitchQosServer_)};
  }
};

// Decodes YAML text into a Config: keys matched exactly, unknown keys ignored,
// missing keys left at their defaults, a value of the wrong type an error
// carrying the decoder's message.
Result<Config> DecodeConfig(const std::string& yamlText);

}  // namespace qos
