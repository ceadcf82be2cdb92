// The YANG modules the netconfd peer loads (tests/netconf/yang) and the edit
// contents the agent sends, put through libyang's yanglint: a second YANG
// engine beside netconfd's, which also knows nothing of ours. Skipped where
// yanglint (Debian's libyang2-tools) is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "netconf/payload.h"
#include "support/subprocess.h"
#include "support/temp_root.h"

namespace qos {
namespace {

using testing::Subprocess;
using testing::TempDir;

constexpr const char* kYanglint = "/usr/bin/yanglint";
// The RFC 6241 module, which defines nc:operation for libyang; Debian ships
// it with netconfd's modules.
constexpr const char* kIetfNetconf = "/usr/share/yuma/modules/ietf/ietf-netconf@2011-06-01.yang";

std::vector<std::string> OurModules() {
  std::vector<std::string> out;
  for (const auto& e :
       std::filesystem::directory_iterator(std::string(QOS_SOURCE_DIR) + "/tests/netconf/yang"))
    if (e.path().extension() == ".yang") out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct Lint {
  int exit = -1;
  std::string messages;  // what yanglint printed
};

Lint Yanglint(const std::vector<std::string>& args) {
  Subprocess p(kYanglint, args, "/");
  Lint out;
  out.exit = testing::ExitCode(p.Wait());
  out.messages = p.Stdout() + p.Stderr();
  return out;
}

class YanglintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* path : {kYanglint, kIetfNetconf})
      if (access(path, R_OK) != 0) GTEST_SKIP() << path << " is not installed (scripts/setup)";
  }
  // yanglint -t edit: each payload as an edit-config's <config> content.
  Lint Edit(const std::string& payload) {
    const std::string file = dir_.Sub("edit.xml");
    testing::WriteFile(file, payload);
    std::vector<std::string> args = {"-t", "edit", kIetfNetconf};
    for (const std::string& m : OurModules()) args.push_back(m);
    args.push_back(file);
    return Yanglint(args);
  }
  TempDir dir_;
};

TEST_F(YanglintTest, TheModulesParseWithoutAWord) {
  for (const std::string& m : OurModules()) {
    Lint lint = Yanglint({m});
    EXPECT_EQ(lint.exit, 0) << m;
    EXPECT_EQ(lint.messages, "") << m;
  }
}

TEST_F(YanglintTest, TheAgentsEditsAreValidEditContent) {
  const std::vector<AclRuleAdv4> v4 = {{"rule_1", 1, "permit", false, 0, "10.0.0.1", "0.0.0.0",
                                        "0.0.0.0", "255.255.255.255", "_public_", false, false}};
  const std::vector<AclRuleAdv6> v6 = {
      {"rule_1", 1, "permit", false, 0, "2001:db8::1", "128", "_public_"}};
  const std::vector<QosGlobalPolicyApply> policies = {{"PBR_100GE1/0/1", "inbound"},
                                                      {"V6_PBR_100GE1/0/1", "inbound"}};
  struct Case {
    const char* name;
    std::string payload;
  };
  const Case cases[] = {
      {"rate limits", QosIfLrEdit({{"100GE1/0/1", 3333333}, {"GE1/0/9&<x>\"'", 0}})},
      {"ds trust", QosIfTrustUpEdit({{"10GE1/0/1", "default"}, {"10GE1/0/2", "ds&1"}})},
      {"apply policies", QosGlobalPolicyEdit(policies, false)},
      {"withdraw policies", QosGlobalPolicyEdit(policies, true)},
      {"ipv4 rules", Ipv4AclAddEdit("3000", {"10.0.0.1", "10.0.0.2"})},
      {"ipv4 removal", Ipv4AclRemoveEdit("3000", v4)},
      {"ipv6 rules", Ipv6AclAddEdit("3000", {"2001:db8::1", "::ffff:10.0.0.1"})},
      {"ipv6 removal", Ipv6AclRemoveEdit("3000", v6)},
  };
  for (const Case& c : cases) {
    Lint lint = Edit(c.payload);
    EXPECT_EQ(lint.exit, 0) << c.name << ": " << lint.messages << "\n" << c.payload;
    EXPECT_EQ(lint.messages, "") << c.name;
  }
}

// The engine checks what it is given: an address the modules' type refuses.
TEST_F(YanglintTest, AnEditTheModulesRefuseFails) {
  Lint lint = Edit(Ipv4AclAddEdit("3000", {"10.0.0.300"}));
  EXPECT_NE(lint.exit, 0);
  EXPECT_NE(lint.messages.find("10.0.0.300"), std::string::npos) << lint.messages;
}

}  // namespace
}  // namespace qos
