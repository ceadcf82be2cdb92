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
  std::string kg_group;
  int64_t port = 0;
  std::string user_name;
  std::string password;
  // Added settings: where the switches' host keys are checked, and the bound
  // on every NETCONF exchange (seconds).
  std::string known_hosts_file = "../conf/known_hosts";
  int64_t rpc_timeout = 120;
  // Bounds on what a switch may send (bytes; 0 or less: the default): one
  // NETCONF message, and the hello that opens a session.
  int64_t max_message_bytes = 0;
  int64_t max_hello_bytes = 0;
  // Sessions one firing may hold at once in the steps that visit many
  // switches (QosQueue's switches, QosCollector's access switches). 0 or
  // less: 1, one switch after another.
  int64_t max_parallel_sessions = 0;
  // How a switch step's writes reach running: "running" (absent: the same),
  // "candidate", "confirmed" or "auto" (base/commit_mode.h); and how long a
  // confirmed commit waits for its confirmation before the switch reverts it
  // (seconds; 0 or less: kDefaultConfirmTimeoutSeconds).
  std::string commit_mode;
  int64_t confirm_timeout = 0;

  static constexpr auto fields() {
    using T = NetConfUserConfig;
    return std::tuple{
        Field("KgGroup", "kgGroup", &T::kg_group),
        Field("Port", "port", &T::port),
        Field("UserName", "username", &T::user_name),
        Field("Password", "password", &T::password),
        Field("KnownHostsFile", "knownHostsFile", &T::known_hosts_file),
        Field("RpcTimeout", "rpcTimeout", &T::rpc_timeout),
        Field("MaxMessageBytes", "maxMessageBytes", &T::max_message_bytes),
        Field("MaxHelloBytes", "maxHelloBytes", &T::max_hello_bytes),
        Field("MaxParallelSessions", "maxParallelSessions", &T::max_parallel_sessions),
        Field("CommitMode", "commitMode", &T::commit_mode),
        Field("ConfirmTimeout", "confirmTimeout", &T::confirm_timeout)};
  }
};

struct Task {
  bool enable = false;
  std::string task_name;  // YAML "task": a TaskType
  std::string cron_expression;
  int64_t task_delay = 0;
  int64_t task_timeout = 0;

  static constexpr auto fields() {
    return std::tuple{Field("Enable", "enable", &Task::enable),
                      Field("Task", "task", &Task::task_name),
                      Field("CronExpression", "cronExpression", &Task::cron_expression),
                      Field("TaskDelay", "taskDelay", &Task::task_delay),
                      Field("TaskTimeout", "taskTimeout", &Task::task_timeout)};
  }
};

struct DingTalk {
  std::string ding_talk_access_token;
  std::string ding_talk_sign;
  std::string webhook_url = "https://oapi.dingtalk.com/robot/send";
  // Messages sent in any minute before further alerts are merged into one
  // summary (0 or less: the default, the robot's own limit).
  int64_t max_per_minute = 0;

  static constexpr auto fields() {
    return std::tuple{
        Field("DingTalkAccessToken", "dingTalkAccessToken", &DingTalk::ding_talk_access_token),
        Field("DingTalkSign", "dingTalkSign", &DingTalk::ding_talk_sign),
        Field("WebhookUrl", "webhookUrl", &DingTalk::webhook_url),
        Field("MaxPerMinute", "maxPerMinute", &DingTalk::max_per_minute)};
  }
};

struct SwitchQosServer {
  std::string url;
  std::string ca_file;  // empty: the system's trusted CAs
  // Bound on one HTTP answer body after decompression, the central server's
  // and the robot's (bytes; 0 or less: the default).
  int64_t max_answer_bytes = 0;

  static constexpr auto fields() {
    return std::tuple{
        Field("Url", "url", &SwitchQosServer::url),
        Field("CaFile", "caFile", &SwitchQosServer::ca_file),
        Field("MaxAnswerBytes", "maxAnswerBytes", &SwitchQosServer::max_answer_bytes)};
  }
};

// How log lines are written.
struct LogSettings {
  // A longer line is cut, with a marker saying how much was left out (bytes;
  // 0 or less: the default).
  int64_t max_line_bytes = 0;

  static constexpr auto fields() {
    return std::tuple{Field("MaxLineBytes", "maxLineBytes", &LogSettings::max_line_bytes)};
  }
};

// The change journal (log/journal.h). File empty: no journal (the default).
struct JournalSettings {
  std::string file;       // "../logs/changes.jsonl": day files changes_YYYYMMDD.jsonl
  int64_t keep_days = 0;  // the nightly cleanup removes older day files; 0 or less: 90

  static constexpr auto fields() {
    return std::tuple{Field("File", "file", &JournalSettings::file),
                      Field("KeepDays", "keepDays", &JournalSettings::keep_days)};
  }
};

// The Prometheus metrics endpoint. Listen: "IPv4:PORT" to serve /metrics
// there (port 0: any free port); empty: no listener at all.
struct MetricsSettings {
  std::string listen;

  static constexpr auto fields() {
    return std::tuple{Field("Listen", "listen", &MetricsSettings::listen)};
  }
};

// Guards against a bad answer from the central server (tasks/safety_guard.h).
// Each is off at 0, its default, so that without the section every step
// writes what it plans.
struct SafetySettings {
  // A switch step that changes or removes more than this fraction of the
  // items its table holds, when it holds at least minItems, is refused.
  double max_change_fraction = 0;
  int64_t min_items = 0;  // 0 or less: kDefaultSafetyMinItems
  // A rate-limit write that lowers a CIR by more than this fraction of what
  // the interface holds is refused; raises never are.
  double max_rate_drop = 0;
  // Steps over many switches write the first switch that needs a change
  // alone, and go on only when its read-back matches its plan.
  bool canary = false;
  // Once more switches than this have failed a write, a firing writes no
  // further switch.
  int64_t max_failed_switches = 0;

  static constexpr auto fields() {
    using T = SafetySettings;
    return std::tuple{Field("MaxChangeFraction", "maxChangeFraction", &T::max_change_fraction),
                      Field("MinItems", "minItems", &T::min_items),
                      Field("MaxRateDrop", "maxRateDrop", &T::max_rate_drop),
                      Field("Canary", "canary", &T::canary),
                      Field("MaxFailedSwitches", "maxFailedSwitches", &T::max_failed_switches)};
  }
};

inline constexpr int64_t kDefaultSafetyMinItems = 10;

// Defaults of the bounds above, taken when a setting is 0 or less.
inline constexpr int64_t kDefaultMaxMessageBytes = int64_t{256} << 20;
inline constexpr int64_t kDefaultMaxHelloBytes = int64_t{1} << 20;
inline constexpr int64_t kDefaultMaxAnswerBytes = int64_t{64} << 20;
inline constexpr int64_t kDefaultMaxLogLineBytes = int64_t{1} << 20;
inline constexpr int64_t kDefaultAlertsPerMinute = 20;

// setting when positive, otherwise fallback.
inline int64_t PositiveOr(int64_t setting, int64_t fallback) {
  return setting > 0 ? setting : fallback;
}

// maxParallelSessions as used: 1 when not positive, at most this many (a
// thread and a session each).
inline constexpr int64_t kMaxParallelSessions = 64;
inline int ParallelSessionsOf(const NetConfUserConfig& nc) {
  return static_cast<int>(std::min(PositiveOr(nc.max_parallel_sessions, 1), kMaxParallelSessions));
}

// The largest value of each duration and size setting; a larger one is
// refused before anything runs (validate, start-up, check), so that no
// conversion to a clock or a buffer size can overflow. 0 or less keeps
// meaning the default.
inline constexpr int64_t kMaxRpcTimeoutSeconds = 86400;         // a day
inline constexpr int64_t kMaxTaskSeconds = int64_t{7} * 86400;  // taskTimeout, taskDelay: a week
inline constexpr int64_t kMaxBoundBytes = int64_t{4} << 30;     // every byte bound: 4 GiB
inline constexpr int64_t kDefaultConfirmTimeoutSeconds = 120;
inline constexpr int64_t kMaxConfirmTimeoutSeconds = 86400;  // a day

struct Config {
  NetConfUserConfig netconf_user_config;
  std::vector<Task> cron_task;
  DingTalk ding_talk;
  SwitchQosServer switch_qos_server;
  LogSettings log;
  MetricsSettings metrics;
  JournalSettings journal;
  SafetySettings safety;

  static constexpr auto fields() {
    return std::tuple{Field("NetConfUserConfig", "netconfUserConfig", &Config::netconf_user_config),
                      Field("CronTask", "cronTask", &Config::cron_task),
                      Field("DingTalk", "dingTalk", &Config::ding_talk),
                      Field("SwitchQosServer", "switchQosServer", &Config::switch_qos_server),
                      Field("Log", "log", &Config::log),
                      Field("Metrics", "metrics", &Config::metrics),
                      Field("Journal", "journal", &Config::journal),
                      Field("Safety", "safety", &Config::safety)};
  }
};

// The settings of one part that are out of range, one "KEY: …" line each in
// the order of the keys ("netconfUserConfig.rpcTimeout: 100000 is out of
// range (at most 86400 seconds)"); empty when all are in range. index is the
// entry's place in cronTask. Every entry counts, enabled or not: `run` and
// `check` take a task's first entry either way.
std::vector<std::string> RangeProblems(const NetConfUserConfig& nc);
std::vector<std::string> RangeProblems(const Task& task, size_t index);
std::vector<std::string> RangeProblems(const SwitchQosServer& server);
std::vector<std::string> RangeProblems(const LogSettings& log);
std::vector<std::string> RangeProblems(const JournalSettings& journal);
// The two fractions lie between 0 and 1 ("safety.maxRateDrop: 1.5 is out of
// range (0 to 1)"); the counts have no bound.
std::vector<std::string> RangeProblems(const SafetySettings& safety);

inline constexpr int64_t kDefaultJournalKeepDays = 90;
// The first setting out of range in the whole configuration, as an error.
Result<void> CheckRanges(const Config& cfg);

// Decodes YAML text into a Config: keys matched exactly, unknown keys ignored,
// missing keys left at their defaults, a value of the wrong type an error
// carrying the decoder's message.
Result<Config> DecodeConfig(const std::string& yaml_text);

}  // namespace qos
