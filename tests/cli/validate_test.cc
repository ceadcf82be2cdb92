// validate on settings past their range and on a CA file the server URL
// cannot use, read from a temporary agent root.
#include "cli/validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_root.h"

namespace qos::cli {
namespace {

using testing::AgentRoot;
using ::testing::ElementsAreArray;
using testing::ScopedChdir;
using testing::WriteFile;

const char* const kKnownHosts =
    "127.0.0.1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICDA7ZUe06g3XjwI/NTLiQ2Y+ux7zQrXiXYsF/weC8+0\n";

TEST(Validate, SettingsPastTheirRangeAndACaFileForPlainHttp) {
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> problems;
  };
  const std::vector<Case> cases = {
      {"every setting at its largest value",
       "netconfUserConfig: {port: 830, username: admin, password: secret, rpcTimeout: 86400,\n"
       "  maxMessageBytes: 4294967296, maxHelloBytes: 4294967296, maxParallelSessions: 1000}\n"
       "cronTask:\n"
       "  - {enable: true, task: QosLimit, cronExpression: '@hourly', taskDelay: 604800,\n"
       "     taskTimeout: 604800}\n"
       "switchQosServer: {url: 'https://central.example/api', maxAnswerBytes: 4294967296}\n"
       "log: {maxLineBytes: 4294967296}\n",
       {}},
      {"past the range everywhere, each in the order of its key",
       "netconfUserConfig: {port: 830, username: admin, password: secret,\n"
       "  rpcTimeout: 9223372036854775807, maxHelloBytes: 4294967297}\n"
       "cronTask:\n"
       "  - {enable: true, task: QosLimt, cronExpression: '@hourly', taskTimeout: 604801}\n"
       "  - {enable: false, task: QosQueue, cronExpression: '@hourly', taskDelay: 999999999}\n"
       "switchQosServer: {url: 'https://central.example/api', maxAnswerBytes: 99999999999}\n"
       "log: {maxLineBytes: 9223372036854775807}\n"
       "metrics: {listen: 'localhost:1'}\n",
       {"netconfUserConfig.rpcTimeout: 9223372036854775807 is out of range (at most 86400 seconds)",
        "netconfUserConfig.maxHelloBytes: 4294967297 is out of range (at most 4294967296 bytes)",
        "cronTask[0].task: unknown task type: QosLimt",
        "cronTask[0].taskTimeout: 604801 is out of range (at most 604800 seconds)",
        "cronTask[1].taskDelay: 999999999 is out of range (at most 604800 seconds)",
        "switchQosServer.maxAnswerBytes: 99999999999 is out of range (at most 4294967296 bytes)",
        "log.maxLineBytes: 9223372036854775807 is out of range (at most 4294967296 bytes)",
        "metrics.listen: want IPv4:PORT (for example 127.0.0.1:9464), not \"localhost:1\""}},
      {"a CA file with a plain http server",
       "netconfUserConfig: {port: 830, username: admin, password: secret}\n"
       "switchQosServer: {url: 'HTTP://central.example:8080/api', caFile: ../conf/ca.pem}\n",
       {"switchQosServer.caFile: open ../conf/ca.pem: No such file or directory",
        "switchQosServer.caFile: set, but switchQosServer.url HTTP://central.example:8080/api is "
        "plain http (requests are not encrypted and the CA file is not used)"}},
      {"plain http without a CA file is left alone",
       "netconfUserConfig: {port: 830, username: admin, password: secret}\n"
       "switchQosServer: {url: 'http://central.example:8080/api'}\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRoot root;
    root.WriteConfig(c.config);
    WriteFile(root.Root() + "/conf/known_hosts", kKnownHosts);
    ScopedChdir cd(root.Bin());
    EXPECT_THAT(ValidateConfig(), ElementsAreArray(c.problems));
  }
}

}  // namespace
}  // namespace qos::cli
