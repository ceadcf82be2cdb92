/*
 * Checks the decision whether a switch's ACL rules must be rewritten to match the address lists
 * held by the server. The pieces are tested in the order data passes through them: validation of
 * the server's lists, extraction of sorted source addresses from the rules, then the judgement
 * itself. That judgement gives either a yes or no, or the error text for the first invalid
 * address. Addresses are validated as addresses but compared as plain text, so two spellings of
 * one address count as different.
 */
#include "tasks/judge_ip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qos {
namespace {

using Strings = std::vector<std::string>;

// An expected error is a prefix naming the family followed by the offending string, unaltered,
// blanks included.
struct ValidateCase {
  const char* name;
  Strings ipv4;
  Strings ipv6;
  std::string want_err;  // "" for success
};

TEST(SimpleValidate, AcceptsOnlyStandardFormsOfTheRightFamily) {
  const ValidateCase cases[] = {
      {"plain and mapped IPv4, IPv6 forms",
       {"10.0.0.1", "0.0.0.0", "255.255.255.255", "::ffff:10.0.0.1"},
       {"2001:db8::1", "2001:DB8:0:0:0:0:0:1", "::", "::1", "fe80::1", "::1.2.3.4",
        "2001:db8::0001"},
       ""},
      {"empty strings skipped", {"", "10.0.0.1", ""}, {""}, ""},
      {"leading zero in a field", {"10.0.0.01"}, {}, "无效的IPv4地址: 10.0.0.01"},
      {"leading zero in the first field", {"010.0.0.1"}, {}, "无效的IPv4地址: 010.0.0.1"},
      {"leading zero in a mapped tail",
       {"::ffff:10.0.00.1"},
       {},
       "无效的IPv4地址: ::ffff:10.0.00.1"},
      {"three fields", {"1.2.3"}, {}, "无效的IPv4地址: 1.2.3"},
      {"five fields", {"1.2.3.4.5"}, {}, "无效的IPv4地址: 1.2.3.4.5"},
      {"field above 255", {"256.1.1.1"}, {}, "无效的IPv4地址: 256.1.1.1"},
      {"blank around", {" 1.2.3.4"}, {}, "无效的IPv4地址:  1.2.3.4"},
      {"CIDR suffix", {"1.2.3.4/32"}, {}, "无效的IPv4地址: 1.2.3.4/32"},
      {"IPv6 in the IPv4 list", {"2001:db8::1"}, {}, "无效的IPv4地址: 2001:db8::1"},
      {"zone suffix on IPv4-mapped",
       {"::ffff:10.0.0.1%eth0"},
       {},
       "无效的IPv4地址: ::ffff:10.0.0.1%eth0"},
      {"IPv4 in the IPv6 list", {}, {"10.0.0.1"}, "无效的IPv6地址: 10.0.0.1"},
      {"mapped in the IPv6 list", {}, {"::ffff:10.0.0.1"}, "无效的IPv6地址: ::ffff:10.0.0.1"},
      {"mapped in hex in the IPv6 list", {}, {"::FFFF:a00:1"}, "无效的IPv6地址: ::FFFF:a00:1"},
      {"zone suffix", {}, {"fe80::1%eth0"}, "无效的IPv6地址: fe80::1%eth0"},
      {"two double colons", {}, {"2001:db8::1::2"}, "无效的IPv6地址: 2001:db8::1::2"},
      {"group of five digits", {}, {"2001:db8::12345"}, "无效的IPv6地址: 2001:db8::12345"},
      {"nine groups", {}, {"1:2:3:4:5:6:7:8:9"}, "无效的IPv6地址: 1:2:3:4:5:6:7:8:9"},
      {"bracketed", {}, {"[2001:db8::1]"}, "无效的IPv6地址: [2001:db8::1]"},
      {"embedded NUL",
       {},
       {std::string("::ffff\0<x/>:1.2.3.4", 19)},
       std::string("无效的IPv6地址: ::ffff\0<x/>:1.2.3.4", 19 + 21)},
      {"IPv4 list checked first", {"x"}, {"y"}, "无效的IPv4地址: x"},
      {"first failure in list order", {"1.1.1.1", "bad1", "bad2"}, {}, "无效的IPv4地址: bad1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> err = SimpleValidate(c.ipv4, c.ipv6);
    // A failed result converts to false, and only then may error() be read; success is mapped to
    // the empty string that the rows use for it.
    EXPECT_EQ(!err ? err.error().text() : "", c.want_err);
  }
}

TEST(ExtractAndSortAclSource, DropsEmptySourcesAndSortsByteWise) {
  std::vector<AclRuleAdv4> v4(4);
  v4[0].acl_source_ip = "10.0.0.2";
  v4[1].acl_source_ip = "";
  v4[2].acl_source_ip = "9.9.9.9";
  v4[3].acl_source_ip = "10.0.0.10";
  EXPECT_EQ(ExtractAndSortAclSourceIpv4(v4), (Strings{"10.0.0.10", "10.0.0.2", "9.9.9.9"}));

  std::vector<AclRuleAdv6> v6(3);
  v6[0].acl_source_ip = "2001:db8::1";
  v6[1].acl_source_ip = "2001:DB8::1";
  // This repeats the first source; both copies must survive, because the judgement counts
  // duplicates.
  v6[2].acl_source_ip = "2001:db8::1";
  EXPECT_EQ(ExtractAndSortAclSourceIpv6(v6),
            (Strings{"2001:DB8::1", "2001:db8::1", "2001:db8::1"}));
}

// Makes one rule per source, keeping repeats and empty strings, so a row can describe duplicate
// rules or a rule without a source.
std::vector<AclRuleAdv4> Rules4(const Strings& sources) {
  std::vector<AclRuleAdv4> out;
  for (const auto& s : sources)
    out.push_back(AclRuleAdv4{.acl_rule_name = "r", .acl_source_ip = s});
  return out;
}
std::vector<AclRuleAdv6> Rules6(const Strings& sources) {
  std::vector<AclRuleAdv6> out;
  for (const auto& s : sources)
    out.push_back(AclRuleAdv6{.acl_rule_name = "r", .acl_source_ip = s});
  return out;
}

struct JudgeCase {
  const char* name;
  Strings ip, ipv6;      // the server's lists
  Strings have4, have6;  // sources of the rules on the switch
  bool want_rewrite;
};

// Order is ignored but counts are not: an address held twice on one side and once on the other
// asks for a rewrite. A difference in either family is enough.
TEST(JudgeIpv4AndIpv6Rules, ComparesMultisetsOfExactStrings) {
  const JudgeCase cases[] = {
      {"same addresses in another order",
       {"10.0.0.2", "10.0.0.1"},
       {"2001:db8::2", "2001:db8::1"},
       {"10.0.0.1", "10.0.0.2"},
       {"2001:db8::1", "2001:db8::2"},
       false},
      {"all empty", {}, {}, {}, {}, false},
      {"server empty, switch holds rules", {}, {}, {"10.0.0.1"}, {}, true},
      {"server twice, switch once", {"10.0.0.1", "10.0.0.1"}, {}, {"10.0.0.1"}, {}, true},
      {"switch twice, server once", {"10.0.0.1"}, {}, {"10.0.0.1", "10.0.0.1"}, {}, true},
      {"only IPv6 differs", {"10.0.0.1"}, {"2001:db8::1"}, {"10.0.0.1"}, {"2001:db8::2"}, true},
      {"only IPv4 differs", {"10.0.0.1"}, {"2001:db8::1"}, {"10.0.0.3"}, {"2001:db8::1"}, true},
      {"IPv6 letter case differs", {}, {"2001:DB8::1"}, {}, {"2001:db8::1"}, true},
      {"IPv6 compression differs", {}, {"2001:db8:0:0:0:0:0:1"}, {}, {"2001:db8::1"}, true},
      {"mapped IPv4 is not its dotted form", {"::ffff:10.0.0.1"}, {}, {"10.0.0.1"}, {}, true},
      {"rule without source ignored", {"10.0.0.1"}, {}, {"", "10.0.0.1"}, {""}, false},
      {"empty server string never matches", {"", "10.0.0.1"}, {}, {"10.0.0.1"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<bool> r = JudgeIpv4AndIpv6Rules(c.ip, c.ipv6, Rules4(c.have4), Rules6(c.have6));
    // Reading *r needs a value, so this must be an ASSERT; a failure ends the whole test and skips
    // the remaining rows.
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, c.want_rewrite);
  }
}

TEST(JudgeIpv4AndIpv6Rules, ReturnsTheValidationErrorUnchanged) {
  // The switch has no rules, so a comparison alone would ask for a rewrite; the error shows that
  // an invalid list yields no verdict.
  Result<bool> r = JudgeIpv4AndIpv6Rules({"10.0.0.1"}, {"10.0.0.1"}, Rules4({}), Rules6({}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "无效的IPv6地址: 10.0.0.1");
  // A null cause shows that the validation error is handed back directly and not wrapped in
  // another one.
  EXPECT_EQ(r.error().cause(), nullptr);
}

}  // namespace
}  // namespace qos
