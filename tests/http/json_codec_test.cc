/*
 * Pins down the exact JSON text written for records, and what happens when JSON is read back into
 * them. Both directions rest on a record's fields() table, which ties members to their wire names
 * and sets the output order. Encoding is compared as whole strings, since order, number form and
 * escaping all matter. Decoding is checked for what it fills, what it leaves alone and the path
 * its errors name, such as data.uplink_ports[1].
 */
#include "api/json_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/records.h"

namespace qos {
namespace {

// Covers a text, an integer, a floating number, a bool and a list, plus one field kept off the
// wire.
struct Mixed {
  std::string name;
  int64_t count = 0;
  double ratio = 0;
  bool on = false;
  std::string hidden;  // not on the wire
  std::vector<std::string> tags;
  // Each entry gives a display name, the wire name and the member. An empty wire name leaves the
  // field out of the JSON; the order of the entries is the order of the output.
  static constexpr auto fields() {
    return std::tuple{
        Field("Name", "name", &Mixed::name),    Field("Count", "count", &Mixed::count),
        Field("Ratio", "ratio", &Mixed::ratio), Field("On", "on", &Mixed::on),
        Field("Hidden", "", &Mixed::hidden),    Field("Tags", "tags", &Mixed::tags)};
  }
};

TEST(EncodeJson, ReportIsCompactInDeclarationOrderAndTellsUnsetFromEmpty) {
  // The three switches differ in their interfaces: a filled list, an empty list and an unset
  // optional. The last two must come out differently, as [] and null.
  PostIpMac report{"kg1",
                   {SwitchMac{"10.0.0.1", "core", "sw1",
                              std::vector<IpMacInfo>{{"1.2.3.4", "aa:bb", "GE1/0/1"}}},
                    SwitchMac{"10.0.0.2", "access", "sw2", std::vector<IpMacInfo>{}},
                    SwitchMac{"10.0.0.3", "", "sw3", std::nullopt}}};
  auto json = EncodeJson(report);
  ASSERT_TRUE(json) << json.error().text();
  EXPECT_EQ(
      *json,
      R"({"kg_group":"kg1","switches":[)"
      R"({"swip":"10.0.0.1","switch_type":"core","switch_name":"sw1","interfaces":[{"ip":"1.2.3.4","mac":"aa:bb","ifName":"GE1/0/1"}]},)"
      R"({"swip":"10.0.0.2","switch_type":"access","switch_name":"sw2","interfaces":[]},)"
      R"({"swip":"10.0.0.3","switch_type":"","switch_name":"sw3","interfaces":null}]})");
}

TEST(EncodeJson, ScalarsAndSkippedFields) {
  Mixed m{"a", -7, 2.5, true, "secret", {"x", "y"}};
  EXPECT_EQ(*EncodeJson(m), R"({"name":"a","count":-7,"ratio":2.5,"on":true,"tags":["x","y"]})");
  EXPECT_EQ(*EncodeJson(std::vector<GetIpMacInfoReq>{{"k"}, {"l"}}),
            R"([{"kg_group":"k"},{"kg_group":"l"}])");
  // Map keys come out sorted: "b" is given first, yet "a" is written first.
  EXPECT_EQ(*EncodeJson(std::map<std::string, int>{{"b", 2}, {"a", 1}}), R"({"a":1,"b":2})");
}

TEST(EncodeJson, NumbersAsTheServerReadsThem) {
  // Plain digits are used from 0.000001 up to below 1e21, and an exponent outside that range,
  // without zero padding (1e-7, not 1e-07). The last literal is 2^53 + 1, which a double cannot
  // hold, so it is already 9007199254740992 before encoding.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {10, "10"},
      {2.5, "2.5"},
      {1e6, "1000000"},
      {-0.1, "-0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {0.000001, "0.000001"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(*EncodeJson(v), want) << v;
}

TEST(EncodeJson, NonFiniteNumbersFail) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    // One bad field fails the whole record, since JSON has no way to write NaN or infinity; no
    // partial text is returned.
    Mixed m;
    m.ratio = v;
    auto json = EncodeJson(m);
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().text().rfind("json: unsupported value: ", 0), 0u) << json.error().text();
  }
}

TEST(EncodeJson, TextIsEscapedAndBadUtf8Replaced) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain 交换机", "\"plain 交换机\""},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")"},
      {"<font color=\"#FF0000\">&</font>", R"("<font color=\"#FF0000\">&</font>")"},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},                                      // stray byte
      {"\xe4\xba", R"("\ufffd\ufffd")"},                      // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {std::string("nul\0in", 6), R"("nul\u0000in")"},
  };
  for (const auto& [in, want] : cases) {
    auto json = EncodeJson(in);
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, want);
    // A second opinion from a separate parser: the expected strings themselves must be valid JSON.
    EXPECT_TRUE(nlohmann::json::accept(*json)) << *json;
  }
}

TEST(DecodeJson, FillsRecordsIgnoringUnknownAndKeepingMissing) {
  auto data = nlohmann::json::parse(R"([
    {"kg_group":"kg1","switch_name":"core1","switch_type":1,"switch_IP":"10.0.0.1","high_gb":2.5,
     "uplink_ports":["100GE1/0/1","100GE1/0/2"],"extra":{"x":[1,2]}},
    {"switch_name":"acc","Switch_IP":"case differs"}
  ])");
  // The second object lacks most keys, and its Switch_IP differs from switch_IP in case. Keys
  // match exactly, so switch_ip keeps its default, just as the missing switch_type does.
  std::vector<KgSwitchInfo> out;
  ASSERT_TRUE(DecodeJson(data, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].kg_group, "kg1");
  EXPECT_EQ(out[0].switch_type, 1);
  EXPECT_EQ(out[0].switch_ip, "10.0.0.1");
  EXPECT_EQ(out[0].high_gb, 2.5);
  EXPECT_EQ(out[0].uplink_ports, (std::vector<std::string>{"100GE1/0/1", "100GE1/0/2"}));
  EXPECT_EQ(out[1].switch_name, "acc");
  EXPECT_EQ(out[1].switch_ip, "");
  EXPECT_EQ(out[1].switch_type, 0);

  // Starts with values already set, so that a member left alone can be told from one that was
  // reset.
  BurstIpResp keep;
  keep.switch_name = "before";
  keep.ip = {"1.1.1.1"};
  ASSERT_TRUE(
      DecodeJson(nlohmann::json::parse(R"({"switch_name":null,"ip":null,"kg_group":"k"})"), keep));
  EXPECT_EQ(keep.switch_name, "before");  // null leaves text as it was
  EXPECT_TRUE(keep.ip.empty());           // and empties a list
  EXPECT_EQ(keep.kg_group, "k");

  SwitchMac sm;
  ASSERT_TRUE(DecodeJson(nlohmann::json::parse(R"({"interfaces":[]})"), sm));
  // A present but empty list must set the optional; otherwise [] and a missing key would look
  // alike.
  ASSERT_TRUE(sm.interfaces.has_value());
  EXPECT_TRUE(sm.interfaces->empty());
}

TEST(DecodeJson, NumbersGoThroughDoubles) {
  struct Case {
    const char* json;
    bool ok;
    int64_t want;
  };
  // Whole values are accepted however they are written, so 2.0 and 1e3 pass and 2.5 does not. The
  // largest int64_t rounds up to 2^63 as a double, one past the range, and is refused instead of
  // wrapping.
  const Case cases[] = {
      {R"({"switch_type": 9007199254740993})", true, 9007199254740992},  // rounded to a double
      {R"({"switch_type": -3})", true, -3},
      {R"({"switch_type": 2.0})", true, 2},
      {R"({"switch_type": 1e3})", true, 1000},
      {R"({"switch_type": 2.5})", false, 0},
      {R"({"switch_type": 9223372036854775807})", false, 0},  // 2^63 as a double
      {R"({"switch_type": 1e30})", false, 0},
  };
  for (const auto& c : cases) {
    KgSwitchInfo out;
    auto err = DecodeJson(nlohmann::json::parse(c.json), out);
    EXPECT_EQ(err.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(out.switch_type, c.want) << c.json;
    } else if (!err) {
      EXPECT_NE(err.error().text().find("data.switch_type"), std::string::npos)
          << err.error().text();
    }
  }
}

TEST(DecodeJson, WrongJsonTypesFailNamingThePlace) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The path starts at "data" and grows by .name for a member and [i], counted from 0, for a list
  // element. In ["a", 1] the second element is the wrong one, hence uplink_ports[1].
  const Case cases[] = {
      {R"({"switch_type": "1"})", "cannot decode JSON string into integer at data.switch_type"},
      {R"({"switch_name": 5})", "cannot decode JSON number into string at data.switch_name"},
      {R"({"uplink_ports": "GE1"})", "cannot decode JSON string into list at data.uplink_ports"},
      {R"({"uplink_ports": ["a", 1]})",
       "cannot decode JSON number into string at data.uplink_ports[1]"},
      {R"({"high_gb": true})", "cannot decode JSON bool into number at data.high_gb"},
      {R"([])", "cannot decode JSON list into object at data"},
  };
  for (const auto& c : cases) {
    KgSwitchInfo out;
    auto err = DecodeJson(nlohmann::json::parse(c.json), out);
    ASSERT_FALSE(err) << c.json;
    EXPECT_EQ(err.error().text(), c.error);
  }
  std::vector<KgSwitchInfo> list;
  auto err = DecodeJson(nlohmann::json::parse(R"({"kg_group":"k"})"), list);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "cannot decode JSON object into list at data");
  // Checks that the path is carried through two levels of lists and records, not just the
  // innermost one.
  KgInterfaceResp nested;
  err = DecodeJson(
      nlohmann::json::parse(R"({"switches":[{"interfaces":[{"name":"GE1","ds":7}]}]})"), nested);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(),
            "cannot decode JSON number into string at data.switches[0].interfaces[0].ds");
}

}  // namespace
}  // namespace qos
