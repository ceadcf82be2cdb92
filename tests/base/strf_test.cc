#include "base/strf.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace qos {
namespace {

struct Lr {
  std::string IfName;
  int64_t Cir = 0;
  static constexpr auto fields() {
    return std::tuple{Field("IfName", "ifName", &Lr::IfName), Field("Cir", "cir", &Lr::Cir)};
  }
};

struct Outer {
  std::string Name;
  double Rate = 0;
  std::vector<std::string> Ports;
  std::vector<Lr> Limits;
  std::optional<std::vector<Lr>> Maybe;
  bool On = false;
  static constexpr auto fields() {
    return std::tuple{
        Field("Name", "name", &Outer::Name),    Field("Rate", "rate", &Outer::Rate),
        Field("Ports", "ports", &Outer::Ports), Field("Limits", "limits", &Outer::Limits),
        Field("Maybe", "maybe", &Outer::Maybe), Field("On", "on", &Outer::On)};
  }
};

TEST(Strf, VerbsOnScalars) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {strf("plain text"), "plain text"},
      {strf("%s and %s", "a", std::string("b")), "a and b"},
      {strf("%d|%v|%s", 42, int64_t{-7}, 3), "42|-7|3"},
      {strf("%02d %02d %02d", 1, 12, 123), "01 12 123"},
      {strf("%v %v", true, false), "true false"},
      {strf("%v", 10.0), "10"},
      {strf("%v", 2.5), "2.5"},
      {strf("%v", 1e6), "1e+06"},
      {strf("%v", 3333333.0), "3.333333e+06"},
      {strf("%v", 100000.0), "100000"},
      {strf("%v", 0.0001), "0.0001"},
      {strf("%v", 0.00001), "1e-05"},
      {strf("%v", -0.5), "-0.5"},
      {strf("100%% of %s", "x"), "100% of x"},
      {strf("%s", Error("boom")), "boom"},
      {strf("%s %s", "only"), "only %!s(MISSING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Strf, ListsAndRecords) {
  Lr lr{"GE1/0/1", 1000};
  EXPECT_EQ(strf("%+v", lr), "{IfName:GE1/0/1 Cir:1000}");
  EXPECT_EQ(strf("%v", lr), "{GE1/0/1 1000}");
  EXPECT_EQ(strf("%v", std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(strf("%v", std::vector<std::string>{}), "[]");
  EXPECT_EQ(strf("%+v", std::vector<Lr>{{"a", 1}, {"b", 2}}),
            "[{IfName:a Cir:1} {IfName:b Cir:2}]");

  Outer o{"core", 2.5, {"100GE1/0/1", "100GE1/0/2"}, {{"x", 5}}, std::nullopt, true};
  EXPECT_EQ(
      strf("%+v", o),
      "{Name:core Rate:2.5 Ports:[100GE1/0/1 100GE1/0/2] Limits:[{IfName:x Cir:5}] Maybe:[] On:true}");
  o.Maybe = std::vector<Lr>{};
  o.Ports.clear();
  EXPECT_EQ(strf("%+v", o),
            "{Name:core Rate:2.5 Ports:[] Limits:[{IfName:x Cir:5}] Maybe:[] On:true}");
}

TEST(Strf, WrapKeepsTheCauseReachable) {
  Error root("connection refused");
  Error mid = Errorf("拨号/握手失败: %w", root);
  Error top = Errorf("kgName: %s ,init NetConf manager %s failed: %w", "kg1", "10.0.0.1", mid);
  EXPECT_EQ(top.text(),
            "kgName: kg1 ,init NetConf manager 10.0.0.1 failed: 拨号/握手失败: connection refused");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->text(), "拨号/握手失败: connection refused");
  EXPECT_EQ(top.root().text(), "connection refused");
  EXPECT_TRUE(top.has_in_chain("connection refused"));

  // %v and %s of an error only print it; they do not wrap.
  Error logged = Errorf("EditConfig err: %v", root);
  EXPECT_EQ(logged.cause(), nullptr);
  EXPECT_EQ(logged.text(), "EditConfig err: connection refused");
}

}  // namespace
}  // namespace qos
