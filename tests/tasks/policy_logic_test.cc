/*
 * Checks the decisions about global policies and per-port rate limits: which port a policy name
 * belongs to, which policies to add or withdraw for a port's status, and which CIR values to
 * write. The decision function logs while it works, so its tests give it a real logger on a
 * temporary directory and read the lines back. The other functions are called directly with tables
 * of values. Record lists are compared as `%+v` text, which makes their order part of the check.
 */
#include "tasks/policy_logic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace qos {
namespace {

namespace fs = std::filesystem;
using Policies = std::vector<QosGlobalPolicyApply>;
using Ports = std::vector<BurstWithUplinkPort>;

// Blank names are refused first, and the ideographic space U+3000 counts as blank. Then the text
// after the last underscore must exist and must not be blank, so a trailing underscore as in
// PBR_100GE1/0/1_ is an error even though a port stands before it. The error texts quote the name
// as it was given.
TEST(ParsePortFromPolicyName, TakesTheTextAfterTheLastUnderscore) {
  struct Case {
    std::string name;
    std::string want_port;
    std::string want_err;
  };
  const Case cases[] = {
      {"PBR_100GE2/0/1", "100GE2/0/1", ""},
      {"V6_PBR_100GE2/0/1", "100GE2/0/1", ""},
      {"PBR_Eth_Trunk1", "Trunk1", ""},          // a port name with "_" is cut at its last "_"
      {"PBR_ 100GE1/0/1 ", " 100GE1/0/1 ", ""},  // returned untrimmed
      {"_x", "x", ""},
      {"", "", "policy name is empty"},
      {" \t\n", "", "policy name is empty"},
      {"\u3000", "", "policy name is empty"},
      {"PBR", "", "invalid policy name format: PBR, expected like PBR_100GE2/0/1"},
      {"PBR_", "", "port name is empty in policy: PBR_"},
      {"PBR_  ", "", "port name is empty in policy: PBR_  "},
      {"PBR_100GE1/0/1_", "", "port name is empty in policy: PBR_100GE1/0/1_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParsePortFromPolicyName(c.name);
    // An empty want_err marks a row that must succeed. The ASSERT forms end the test at a
    // mismatch, so neither the value nor the error is read from a result that holds the other.
    if (c.want_err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, c.want_port);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.want_err);
    }
  }
}

// A logger on a temp dir whose lines are read back without their time stamp.
class DecisionTest : public ::testing::Test {
 protected:
  // The process id keeps test processes running side by side out of each other's directory.
  // Removing it first clears what an interrupted run with the same id may have left, which would
  // otherwise show up in Lines().
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("policy_logic_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The underscore after the logger name matters: without it "case1" would also match the files of
  // "case10". Directory order is unspecified, so the order of lines is only certain when the
  // logger has a single file.
  std::vector<std::string> Lines(const std::string& logger_name) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (!e.path().filename().string().starts_with(logger_name + "_")) continue;
      std::ifstream in(e.path());
      // The cut is made after the first "] ", which ends the time stamp, so the level tag such as
      // "[WARN] " stays in the line.
      for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find("] ") + 2));
    }
    return out;
  }

  fs::path dir_;
};

// want_lines is the complete expected log of the row, so an empty list demands that nothing was
// logged at INFO or above.
struct DecisionCase {
  const char* name;
  Ports ports;
  Policies current;
  Policies want_add;
  Policies want_undo;
  std::vector<std::string> want_lines;
};

// Neither port name holds an underscore, so parsing "PBR_" + name gives back the whole name.
const std::string kP = "100GE1/0/1";
const std::string kQ = "100GE1/0/2";

// Status "1" withdraws the port's applied policies and status "2" adds whichever of PBR_ and
// V6_PBR_ is not applied yet. Only the exact direction "inbound" counts, and it is checked before
// the name is parsed: {"PBR", "outbound"} leaves no log line while {"PBR", "inbound"} does. To be
// withdrawn, a name must contain "PBR" in capitals, so XPBRY_ qualifies but QOS_ and pbr_ do not.
// Ports are not deduplicated: the same port twice yields four additions.
TEST_F(DecisionTest, StatusTable) {
  const DecisionCase cases[] = {
      {"status 1 withdraws every grouped inbound PBR policy of the port",
       {{kP, "1", 10}},
       {{"PBR_" + kP, "inbound"},
        {"PBR_" + kP, "outbound"},
        {"V6_PBR_" + kP, "inbound"},
        {"XPBRY_" + kP, "inbound"},
        {"QOS_" + kP, "inbound"},
        {"PBR_" + kQ, "inbound"},
        {"pbr_" + kP, "inbound"},
        {"PBR_" + kP, "Inbound"}},
       {},
       {{"PBR_" + kP, "inbound"}, {"V6_PBR_" + kP, "inbound"}, {"XPBRY_" + kP, "inbound"}},
       {}},
      {"status 1 with nothing applied", {{kP, "1", 10}}, {{"PBR_" + kQ, "inbound"}}, {}, {}, {}},
      {"status 2 with only the IPv4 policy",
       {{kP, "2", 10}},
       {{"PBR_" + kP, "inbound"}},
       {{"V6_PBR_" + kP, "inbound"}},
       {},
       {}},
      {"status 2 with both applied",
       {{kP, "2", 10}},
       {{"V6_PBR_" + kP, "inbound"}, {"PBR_" + kP, "inbound"}, {"PBRX_" + kP, "inbound"}},
       {},
       {},
       {}},
      {"status 2 with both applied outbound only",
       {{kP, "2", 10}},
       {{"PBR_" + kP, "outbound"}, {"V6_PBR_" + kP, "outbound"}},
       {{"PBR_" + kP, "inbound"}, {"V6_PBR_" + kP, "inbound"}},
       {},
       {}},
      {"the same port twice with status 2",
       {{kP, "2", 1}, {kP, "2", 1}},
       {},
       {{"PBR_" + kP, "inbound"},
        {"V6_PBR_" + kP, "inbound"},
        {"PBR_" + kP, "inbound"},
        {"V6_PBR_" + kP, "inbound"}},
       {},
       {}},
      {"ports in order, each with its own action",
       {{kQ, "2", 1}, {kP, "1", 1}},
       {{"PBR_" + kP, "inbound"}, {"PBR_" + kQ, "inbound"}},
       {{"V6_PBR_" + kQ, "inbound"}},
       {{"PBR_" + kP, "inbound"}},
       {}},
      {"unknown statuses warn and leave the port alone",
       {{kP, "3", 1}, {kP, "", 1}, {kP, "01", 1}, {kP, "12", 1}},
       {{"PBR_" + kP, "inbound"}},
       {},
       {},
       {"[WARN] 端口 100GE1/0/1: 未知状态 3", "[WARN] 端口 100GE1/0/1: 未知状态 ",
        "[WARN] 端口 100GE1/0/1: 未知状态 01", "[WARN] 端口 100GE1/0/1: 未知状态 12"}},
      {"unparsable inbound names are logged and ignored",
       {{kP, "1", 1}},
       {{"PBR", "inbound"}, {"PBR_", "inbound"}, {"PBR", "outbound"}, {"PBR_" + kP, "inbound"}},
       {},
       {{"PBR_" + kP, "inbound"}},
       {"[INFO] 解析策略名称失败 [PBR]: invalid policy name format: PBR, expected like "
        "PBR_100GE2/0/1",
        "[INFO] 解析策略名称失败 [PBR_]: port name is empty in policy: PBR_"}},
      {"a port whose name holds an underscore never finds its policies",
       {{"Eth_Trunk1", "2", 1}, {"Trunk1", "1", 1}},
       {{"PBR_Eth_Trunk1", "inbound"}},
       {{"PBR_Eth_Trunk1", "inbound"}, {"V6_PBR_Eth_Trunk1", "inbound"}},
       {{"PBR_Eth_Trunk1", "inbound"}},
       {}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A logger name per row keeps the lines of earlier rows, which stay in the shared directory
    // until TearDown, out of this row's check.
    const std::string log_name = "case" + std::to_string(i++);
    Logger log(Level::kInfo, dir_.string(), log_name);
    auto r = HandleNeedToSetGlobalPolicy(c.ports, c.current, log);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(Strf("%+v", r->add_policies), Strf("%+v", c.want_add));
    EXPECT_EQ(Strf("%+v", r->undo_policies), Strf("%+v", c.want_undo));
    // The logger is still alive here, so the check relies on its lines reaching the file as they
    // are logged, not when it is destroyed.
    EXPECT_EQ(Lines(log_name), c.want_lines);
  }
}

// An empty port list is refused instead of giving an empty decision, even though a policy is
// applied.
TEST_F(DecisionTest, NoPortsIsAnError) {
  Logger log(Level::kInfo, dir_.string(), "empty");
  auto r = HandleNeedToSetGlobalPolicy({}, {{"PBR_" + kP, "inbound"}}, log);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "apisForPolicies is empty");
}

// 1.005 has no exact double, and its product with 1,000,000 falls just below 1005000, hence
// 1004999. Products outside the int64_t range are held at its nearest end, in both directions.
TEST(WantedCirKbps, TruncatesTheDoubleProductTowardZero) {
  struct Case {
    double bandwidth;
    int64_t want;
  };
  const Case cases[] = {
      {0, 0},
      {0.0000015, 1},
      {1.005, 1004999},
      {2.5, 2500000},
      {10, 10000000},
      {-1.5, -1500000},
      {1e300, std::numeric_limits<int64_t>::max()},
      {-1e300, std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(WantedCirKbps(c.bandwidth), c.want) << c.bandwidth;
}

// Usability is judged on the truncated CIR, not on the bandwidth itself: 0.0000009 is positive but
// becomes 0 kbps, while 0.000001 becomes 1 and passes.
TEST(CheckBandwidths, NamesEveryPortWhoseCirWouldNotBePositive) {
  struct Case {
    double bandwidth;
    bool usable;
  };
  const Case cases[] = {{0, false},  {-1, false},   {0.0000009, false}, {0.000001, true},
                        {2.5, true}, {1e300, true}, {-1e300, false}};
  for (const auto& c : cases)
    EXPECT_EQ(HasUsableBandwidth({"A", "1", c.bandwidth}), c.usable) << c.bandwidth;

  EXPECT_TRUE(CheckBandwidths({{"A", "1", 2}, {"B", "2", 3}}));
  // The messages of all failing ports are joined with "; " in port order. Status plays no part: A
  // with "1" and C with an empty status are both named.
  EXPECT_EQ(CheckBandwidths({{"A", "1", 0}, {"B", "2", 3}, {"C", "", -0.5}}).error().text(),
            "bandwidth 0 of port A is not a usable rate limit; not written; "
            "bandwidth -0.5 of port C is not a usable rate limit; not written");
}

// A is left out because its last entry equals 1004999, and B because 0 matches 0. C and D are not
// reported at all and are listed, D even with a CIR of 0, since filtering zeros is not done here.
// E differs by 1. X is on the switch but not among the ports, so it is ignored.
TEST(QosLrToSet, ListsEveryPortWhoseCirDiffersOrIsMissing) {
  const Ports ports = {
      {"A", "1", 1.005}, {"B", "3", 0}, {"C", "2", 2}, {"D", "", 0}, {"E", "2", 1}};
  const std::vector<QosIfLr> current = {{"A", 5},
                                        {"A", 1004999},  // the later entry wins
                                        {"B", 0},
                                        {"E", 1000001},
                                        {"X", 7}};
  EXPECT_EQ(Strf("%+v", QosLrToSet(ports, current)),
            "[{IfName:C CirKbps:2000000} {IfName:D CirKbps:0} {IfName:E CirKbps:1000000}]");
  EXPECT_TRUE(
      QosLrToSet(ports, {{"A", 1004999}, {"B", 0}, {"C", 2000000}, {"D", 0}, {"E", 1000000}})
          .empty());
}

}  // namespace
}  // namespace qos
