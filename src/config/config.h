// The configuration file's records. One Config is loaded at start-up and then
// shared read-only for the life of the process.
#pragma once

#include <algorithm>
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
  // Bounds on what a switch may send (bytes; 0 or less: the default): one
  // NETCONF message, and the hello that opens a session.
  int64_t MaxMessageBytes = 0;
  int64_t MaxHelloBytes = 0;
  // Sessions one firing may hold at once in the steps that visit many
  // switches (QosQueue's switches, QosCollector's access switches). 0 or
  // less: 1, one switch after another.
  int64_t MaxParallelSessions = 0;

  static constexpr auto fields() {
    using T = NetConfUserConfig;
    return std::tuple{Field("KgGroup", "kgGroup", &T::KgGroup),
                      Field("Port", "port", &T::Port),
                      Field("UserName", "username", &T::UserName),
                      Field("Password", "password", &T::Password),
                      Field("KnownHostsFile", "knownHostsFile", &T::KnownHostsFile),
                      Field("RpcTimeout", "rpcTimeout", &T::RpcTimeout),
                      Field("MaxMessageBytes", "maxMessageBytes", &T::MaxMessageBytes),
                      Field("MaxHelloBytes", "maxHelloBytes", &T::MaxHelloBytes),
                      Field("MaxParallelSessions", "maxParallelSessions", &T::MaxParallelSessions)};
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
    return std::tuple{
        Field("DingTalkAccessToken", "dingTalkAccessToken", &DingTalk::DingTalkAccessToken),
        Field("DingTalkSign", "dingTalkSign", &DingTalk::DingTalkSign),
        Field("WebhookUrl", "webhookUrl", &DingTalk::WebhookUrl)};
  }
};

struct SwitchQosServer {
  std::string Url;
  std::string CaFile;  // empty: the system's trusted CAs
  // Bound on one HTTP answer body after decompression, the central server's
  // and the robot's (bytes; 0 or less: the default).
  int64_t MaxAnswerBytes = 0;

  static constexpr auto fields() {
    return std::tuple{Field("Url", "url", &SwitchQosServer::Url),
                      Field("CaFile", "caFile", &SwitchQosServer::CaFile),
                      Field("MaxAnswerBytes", "maxAnswerBytes", &SwitchQosServer::MaxAnswerBytes)};
  }
};

// How log lines are written.
struct LogSettings {
  // A longer line is cut, with a marker saying how much was left out (bytes;
  // 0 or less: the default).
  int64_t MaxLineBytes = 0;

  static constexpr auto fields() {
    return std::tuple{Field("MaxLineBytes", "maxLineBytes", &LogSettings::MaxLineBytes)};
  }
};

// The Prometheus metrics endpoint. Listen: "IPv4:PORT" to serve /metrics
// there (port 0: any free port); empty: no listener at all.
struct MetricsSettings {
  std::string Listen;

  static constexpr auto fields() {
    return std::tuple{Field("Listen", "listen", &MetricsSettings::Listen)};
  }
};

// Defaults of the bounds above, taken when a setting is 0 or less.
inline constexpr int64_t kDefaultMaxMessageBytes = int64_t{256} << 20;
inline constexpr int64_t kDefaultMaxHelloBytes = int64_t{1} << 20;
inline constexpr int64_t kDefaultMaxAnswerBytes = int64_t{64} << 20;
inline constexpr int64_t kDefaultMaxLogLineBytes = int64_t{1} << 20;

// setting when positive, otherwise fallback.
inline int64_t PositiveOr(int64_t setting, int64_t fallback) {
  return setting > 0 ? setting : fallback;
}

// maxParallelSessions as used: 1 when not positive, at most this many (a
// thread and a session each).
inline constexpr int64_t kMaxParallelSessions = 64;
inline int ParallelSessionsOf(const NetConfUserConfig& nc) {
  return static_cast<int>(std::min(PositiveOr(nc.MaxParallelSessions, 1), kMaxParallelSessions));
}

struct Config {
  NetConfUserConfig NetConfUserConfig_;
  std::vector<Task> CronTask;
  DingTalk DingTalk_;
  SwitchQosServer SwitchQosServer_;
  LogSettings Log;
  MetricsSettings Metrics;

  static constexpr auto fields() {
    return std::tuple{Field("NetConfUserConfig", "netconfUserConfig", &Config::NetConfUserConfig_),
                      Field("CronTask", "cronTask", &Config::CronTask),
                      Field("DingTalk", "dingTalk", &Config::DingTalk_),
                      Field("SwitchQosServer", "switchQosServer", &Config::SwitchQosServer_),
                      Field("Log", "log", &Config::Log),
                      Field("Metrics", "metrics", &Config::Metrics)};
  }
};

// Decodes YAML text into a Config: keys matched exactly, unknown keys ignored,
// missing keys left at their defaults, a value of the wrong type an error
// carrying the decoder's message.
Result<Config> DecodeConfig(const std::string& yamlText);

}  // namespace qos
