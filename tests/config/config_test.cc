#include "config/config.h"

#include <gtest/gtest.h>

namespace qos {
namespace {

TEST(DecodeConfig, EveryKey) {
  auto cfg = DecodeConfig(R"(
netconfUserConfig:
  kgGroup: kg-sh-01
  port: 830
  username: admin
  password: "s3cret"
  knownHostsFile: /etc/qos/known_hosts
  rpcTimeout: 15
cronTask:
  - enable: true
    task: QosLimit
    cronExpression: "0 */5 * * * *"
    taskDelay: 60
    taskTimeout: 20
  - enable: false
    task: QosQueue
    cronExpression: "@every 30s"
dingTalk:
  dingTalkAccessToken: tok
  dingTalkSign: SECabc
  webhookUrl: http://127.0.0.1:9/robot/send
  maxPerMinute: 5
switchQosServer:
  url: https://central.example:8443
  caFile: /etc/qos/ca.pem
)");
  ASSERT_TRUE(cfg) << cfg.error().text();
  const auto& nc = cfg->netconf_user_config;
  EXPECT_EQ(nc.kg_group, "kg-sh-01");
  EXPECT_EQ(nc.port, 830);
  EXPECT_EQ(nc.user_name, "admin");
  EXPECT_EQ(nc.password, "s3cret");
  EXPECT_EQ(nc.known_hosts_file, "/etc/qos/known_hosts");
  EXPECT_EQ(nc.rpc_timeout, 15);
  ASSERT_EQ(cfg->cron_task.size(), 2u);
  EXPECT_TRUE(cfg->cron_task[0].enable);
  EXPECT_EQ(cfg->cron_task[0].task_name, "QosLimit");
  EXPECT_EQ(cfg->cron_task[0].cron_expression, "0 */5 * * * *");
  EXPECT_EQ(cfg->cron_task[0].task_delay, 60);
  EXPECT_EQ(cfg->cron_task[0].task_timeout, 20);
  EXPECT_FALSE(cfg->cron_task[1].enable);
  EXPECT_EQ(cfg->cron_task[1].task_delay, 0);
  EXPECT_EQ(cfg->ding_talk.ding_talk_access_token, "tok");
  EXPECT_EQ(cfg->ding_talk.ding_talk_sign, "SECabc");
  EXPECT_EQ(cfg->ding_talk.webhook_url, "http://127.0.0.1:9/robot/send");
  EXPECT_EQ(cfg->ding_talk.max_per_minute, 5);
  EXPECT_EQ(cfg->switch_qos_server.url, "https://central.example:8443");
  EXPECT_EQ(cfg->switch_qos_server.ca_file, "/etc/qos/ca.pem");
}

TEST(DecodeConfig, MissingAndUnknownKeysKeepDefaults) {
  auto cfg = DecodeConfig(R"(
netconfUserConfig:
  kg_group: wrong-spelling
  Port: 22
  username: admin
extra: [1, 2]
)");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->netconf_user_config.kg_group, "");
  EXPECT_EQ(cfg->netconf_user_config.port, 0);  // keys match with case
  EXPECT_EQ(cfg->netconf_user_config.password, "");
  EXPECT_TRUE(cfg->cron_task.empty());
  // Our added keys fall back to their defaults.
  EXPECT_EQ(cfg->netconf_user_config.known_hosts_file, "../conf/known_hosts");
  EXPECT_EQ(cfg->netconf_user_config.rpc_timeout, 120);
  EXPECT_EQ(cfg->ding_talk.webhook_url, "https://oapi.dingtalk.com/robot/send");
  EXPECT_EQ(PositiveOr(cfg->ding_talk.max_per_minute, kDefaultAlertsPerMinute), 20);
  EXPECT_EQ(cfg->switch_qos_server.ca_file, "");

  auto empty = DecodeConfig("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->netconf_user_config.rpc_timeout, 120);
}

TEST(DecodeConfig, WrongTypesAndBadYamlFail) {
  const char* bad[] = {
      "netconfUserConfig:\n  port: abc\n",
      "cronTask:\n  - enable: maybe\n",
      "cronTask:\n  enable: true\n",
      "cronTask:\n  - taskTimeout: 1.5\n",
      "netconfUserConfig: [1, 2]\n",
      "netconfUserConfig:\n  username: [a, b]\n",
      "netconfUserConfig: {port: 830\n",
      "netconfUserConfig:\n  port: \"830\"\n",  // quoted: text, not a number
      "cronTask:\n  - enable: 'true'\n",
      // Past int64, or not an integer: the decoder refuses them itself.
      "netconfUserConfig:\n  rpcTimeout: 1e10\n",
      "netconfUserConfig:\n  rpcTimeout: 9223372036854775808\n",
  };
  for (const char* doc : bad) {
    auto cfg = DecodeConfig(doc);
    EXPECT_FALSE(cfg) << doc;
    if (!cfg) {
      EXPECT_FALSE(cfg.error().text().empty());
    }
  }
}

// Each duration and size has a largest value; 0, negative and absent keep
// meaning the default, and only a larger value is refused.
TEST(ConfigRanges, LargestValuesPassAndLargerOnesAreRefusedByKey) {
  struct Case {
    const char* yaml;
    std::vector<std::string> problems;  // every part's, in the order of the keys
  };
  const Case cases[] = {
      {"", {}},
      {"netconfUserConfig: {rpcTimeout: 86400, maxMessageBytes: 4294967296, maxHelloBytes: "
       "4294967296}\n"
       "cronTask: [{taskDelay: 604800, taskTimeout: 604800}]\n"
       "switchQosServer: {maxAnswerBytes: 4294967296}\n"
       "log: {maxLineBytes: 4294967296}\n",
       {}},
      {"netconfUserConfig: {rpcTimeout: -9223372036854775808, maxMessageBytes: -1, maxHelloBytes: "
       "0}\n"
       "cronTask: [{taskDelay: -9223372036854775808, taskTimeout: -1}]\n"
       "log: {maxLineBytes: -5}\n",
       {}},
      {"netconfUserConfig: {rpcTimeout: 86401, maxMessageBytes: 4294967297, maxHelloBytes: "
       "9223372036854775807}\n",
       {"netconfUserConfig.rpcTimeout: 86401 is out of range (at most 86400 seconds)",
        "netconfUserConfig.maxMessageBytes: 4294967297 is out of range (at most 4294967296 bytes)",
        "netconfUserConfig.maxHelloBytes: 9223372036854775807 is out of range (at most 4294967296 "
        "bytes)"}},
      {"netconfUserConfig: {rpcTimeout: 9223372036854775807}\n",
       {"netconfUserConfig.rpcTimeout: 9223372036854775807 is out of range (at most 86400 "
        "seconds)"}},
      // A disabled entry counts too: run and check take a task's first entry.
      {"cronTask:\n"
       "  - {enable: true, taskTimeout: 30}\n"
       "  - {enable: false, taskDelay: 604801, taskTimeout: 0x7fffffffffffffff}\n",
       {"cronTask[1].taskDelay: 604801 is out of range (at most 604800 seconds)",
        "cronTask[1].taskTimeout: 9223372036854775807 is out of range (at most 604800 seconds)"}},
      {"netconfUserConfig: {commitMode: running, confirmTimeout: 86400}\n", {}},
      {"netconfUserConfig: {commitMode: auto}\n", {}},
      // Names are exact, as the task names are.
      {"netconfUserConfig: {commitMode: Confirmed, confirmTimeout: 86401}\n",
       {"netconfUserConfig.commitMode: \"Confirmed\" is not one of running, candidate, confirmed, "
        "auto",
        "netconfUserConfig.confirmTimeout: 86401 is out of range (at most 86400 seconds)"}},
      {"switchQosServer: {maxAnswerBytes: 4294967297}\nlog: {maxLineBytes: 4294967297}\n",
       {"switchQosServer.maxAnswerBytes: 4294967297 is out of range (at most 4294967296 bytes)",
        "log.maxLineBytes: 4294967297 is out of range (at most 4294967296 bytes)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = DecodeConfig(c.yaml);
    ASSERT_TRUE(cfg) << cfg.error().text();
    std::vector<std::string> got = RangeProblems(cfg->netconf_user_config);
    for (size_t i = 0; i < cfg->cron_task.size(); ++i) {
      auto more = RangeProblems(cfg->cron_task[i], i);
      got.insert(got.end(), more.begin(), more.end());
    }
    for (const auto& more : {RangeProblems(cfg->switch_qos_server), RangeProblems(cfg->log)})
      got.insert(got.end(), more.begin(), more.end());
    EXPECT_EQ(got, c.problems);
    auto checked = CheckRanges(*cfg);
    EXPECT_EQ(checked ? "" : checked.error().text(), c.problems.empty() ? "" : c.problems.front());
  }
}

}  // namespace
}  // namespace qos
