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
switchQosServer:
  url: https://central.example:8443
  caFile: /etc/qos/ca.pem
)");
  ASSERT_TRUE(cfg) << cfg.error().text();
  const auto& nc = cfg->NetConfUserConfig_;
  EXPECT_EQ(nc.KgGroup, "kg-sh-01");
  EXPECT_EQ(nc.Port, 830);
  EXPECT_EQ(nc.UserName, "admin");
  EXPECT_EQ(nc.Password, "s3cret");
  EXPECT_EQ(nc.KnownHostsFile, "/etc/qos/known_hosts");
  EXPECT_EQ(nc.RpcTimeout, 15);
  ASSERT_EQ(cfg->CronTask.size(), 2u);
  EXPECT_TRUE(cfg->CronTask[0].Enable);
  EXPECT_EQ(cfg->CronTask[0].TaskName, "QosLimit");
  EXPECT_EQ(cfg->CronTask[0].CronExpression, "0 */5 * * * *");
  EXPECT_EQ(cfg->CronTask[0].TaskDelay, 60);
  EXPECT_EQ(cfg->CronTask[0].TaskTimeout, 20);
  EXPECT_FALSE(cfg->CronTask[1].Enable);
  EXPECT_EQ(cfg->CronTask[1].TaskDelay, 0);
  EXPECT_EQ(cfg->DingTalk_.DingTalkAccessToken, "tok");
  EXPECT_EQ(cfg->DingTalk_.DingTalkSign, "SECabc");
  EXPECT_EQ(cfg->DingTalk_.WebhookUrl, "http://127.0.0.1:9/robot/send");
  EXPECT_EQ(cfg->SwitchQosServer_.Url, "https://central.example:8443");
  EXPECT_EQ(cfg->SwitchQosServer_.CaFile, "/etc/qos/ca.pem");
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
  EXPECT_EQ(cfg->NetConfUserConfig_.KgGroup, "");
  EXPECT_EQ(cfg->NetConfUserConfig_.Port, 0);  // keys match with case
  EXPECT_EQ(cfg->NetConfUserConfig_.Password, "");
  EXPECT_TRUE(cfg->CronTask.empty());
  // Our added keys fall back to their defaults.
  EXPECT_EQ(cfg->NetConfUserConfig_.KnownHostsFile, "../conf/known_hosts");
  EXPECT_EQ(cfg->NetConfUserConfig_.RpcTimeout, 120);
  EXPECT_EQ(cfg->DingTalk_.WebhookUrl, "https://oapi.dingtalk.com/robot/send");
  EXPECT_EQ(cfg->SwitchQosServer_.CaFile, "");

  auto empty = DecodeConfig("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->NetConfUserConfig_.RpcTimeout, 120);
}

TEST(DecodeConfig, WrongTypesAndBadYamlFail) {
  const char* bad[] = {
      "netconfUserConfig:\n  port: abc\n",     "cronTask:\n  - enable: maybe\n",
      "cronTask:\n  enable: true\n",           "cronTask:\n  - taskTimeout: 1.5\n",
      "netconfUserConfig: [1, 2]\n",           "netconfUserConfig:\n  username: [a, b]\n",
      "netconfUserConfig: {port: 830\n",
      "netconfUserConfig:\n  port: \"830\"\n",  // quoted: text, not a number
      "cronTask:\n  - enable: 'true'\n",
  };
  for (const char* doc : bad) {
    auto cfg = DecodeConfig(doc);
    EXPECT_FALSE(cfg) << doc;
    if (!cfg) {
      EXPECT_FALSE(cfg.error().text().empty());
    }
  }
}

}  // namespace
}  // namespace qos
