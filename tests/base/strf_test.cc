#include "base/strf.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace qos {
namespace {

struct Lr {
  std::string if_name;
  int64_t cir = 0;
  static constexpr auto fields() {
    return std::tuple{Field("IfName", "ifName", &Lr::if_name), Field("Cir", "cir", &Lr::cir)};
  }
};

struct Outer {
  std::string name;
  double rate = 0;
  std::vector<std::string> ports;
  std::vector<Lr> limits;
  std::optional<std::vector<Lr>> maybe;
  bool on = false;
  static constexpr auto fields() {
    return std::tuple{
        Field("Name", "name", &Outer::name),    Field("Rate", "rate", &Outer::rate),
        Field("Ports", "ports", &Outer::ports), Field("Limits", "limits", &Outer::limits),
        Field("Maybe", "maybe", &Outer::maybe), Field("On", "on", &Outer::on)};
  }
};

TEST(Strf, VerbsOnScalars) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Strf("plain text"), "plain text"},
      {Strf("%s and %s", "a", std::string("b")), "a and b"},
      {Strf("%d|%v|%s", 42, int64_t{-7}, 3), "42|-7|3"},
      {Strf("%02d %02d %02d", 1, 12, 123), "01 12 123"},
      {Strf("%v %v", true, false), "true false"},
      {Strf("%v", 10.0), "10"},
      {Strf("%v", 2.5), "2.5"},
      {Strf("%v", 1e6), "1e+06"},
      {Strf("%v", 3333333.0), "3.333333e+06"},
      {Strf("%v", 100000.0), "100000"},
      {Strf("%v", 0.0001), "0.0001"},
      {Strf("%v", 0.00001), "1e-05"},
      {Strf("%v", -0.5), "-0.5"},
      {Strf("100%% of %s", "x"), "100% of x"},
      {Strf("%s", Error("boom")), "boom"},
      {Strf("%s %s", "only"), "only %!s(MISSING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Strf, ListsAndRecords) {
  Lr lr{"GE1/0/1", 1000};
  EXPECT_EQ(Strf("%+v", lr), "{IfName:GE1/0/1 Cir:1000}");
  EXPECT_EQ(Strf("%v", lr), "{GE1/0/1 1000}");
  EXPECT_EQ(Strf("%v", std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(Strf("%v", std::vector<std::string>{}), "[]");
  EXPECT_EQ(Strf("%+v", std::vector<Lr>{{"a", 1}, {"b", 2}}),
            "[{IfName:a Cir:1} {IfName:b Cir:2}]");

  Outer o{"core", 2.5, {"100GE1/0/1", "100GE1/0/2"}, {{"x", 5}}, std::nullopt, true};
  EXPECT_EQ(
      Strf("%+v", o),
      "{Name:core Rate:2.5 Ports:[100GE1/0/1 100GE1/0/2] Limits:[{IfName:x Cir:5}] Maybe:[] On:true}");
  o.maybe = std::vector<Lr>{};
  o.ports.clear();
  EXPECT_EQ(Strf("%+v", o),
            "{Name:core Rate:2.5 Ports:[] Limits:[{IfName:x Cir:5}] Maybe:[] On:true}");
}

TEST(Strf, WrapKeepsTheCauseReachable) {
  Error root("connection refused");
  Error mid = MakeError("拨号/握手失败: %w", root);
  Error top = MakeError("kgName: %s ,init NetConf manager %s failed: %w", "kg1", "10.0.0.1", mid);
  EXPECT_EQ(top.text(),
            "kgName: kg1 ,init NetConf manager 10.0.0.1 failed: 拨号/握手失败: connection refused");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->text(), "拨号/握手失败: connection refused");
  EXPECT_EQ(top.root().text(), "connection refused");
  EXPECT_TRUE(top.HasInChain("connection refused"));

  // %v and %s of an error only print it; they do not wrap.
  Error logged = MakeError("EditConfig err: %v", root);
  EXPECT_EQ(logged.cause(), nullptr);
  EXPECT_EQ(logged.text(), "EditConfig err: connection refused");
}

}  // namespace
}  // namespace qos
