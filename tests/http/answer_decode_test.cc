// DecodeAnswer against the DOM decoding it replaces (ParseAnswer, then
// DecodeJson of data): for every body the same records or the same error
// text, and the same verdict on the envelope.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/answer.h"
#include "api/records.h"
#include "base/allocator.h"
#include "support/proc_status.h"

namespace qos {
namespace {

// A record with the shapes the answer records lack: a map, an optional list,
// a bool.
struct Odd {
  std::map<std::string, int64_t> counts;
  std::optional<std::vector<IpMacInfo>> items;
  bool on = false;
  double ratio = 0;
  static constexpr auto fields() {
    return std::tuple{Field("Counts", "counts", &Odd::counts), Field("Items", "items", &Odd::items),
                      Field("On", "on", &Odd::on), Field("Ratio", "ratio", &Odd::ratio)};
  }
};

// What the client did before: the whole answer as a DOM, then data decoded.
template <class T>
Result<void> DomDecode(const std::string& body, T* out, bool* envelope_ok) {
  *envelope_ok = false;
  ApiResponse env;
  if (auto done = ParseAnswer(body, &env); !done) return done;
  *envelope_ok = true;
  if (env.data.is_null()) return Ok();
  T decoded = *out;
  if (auto err = DecodeJson(env.data, decoded); !err)
    return Fail(MakeError("解析Data到目标结构体失败: %w", err.error()));
  *out = std::move(decoded);
  return Ok();
}

// Decodes body both ways into copies of start and compares everything seen.
template <class T>
void ExpectSameAsDom(const std::string& body, const T& start = T{}) {
  SCOPED_TRACE(body.size() > 300 ? body.substr(0, 300) + "..." : body);
  T dom = start, walked = start;
  bool dom_ok = false, walked_ok = true;
  const Result<void> want = DomDecode(body, &dom, &dom_ok);
  const Result<void> got = DecodeAnswer(body, &walked, &walked_ok);
  EXPECT_EQ(got ? "" : got.error().text(), want ? "" : want.error().text());
  EXPECT_EQ(walked_ok, dom_ok);
  EXPECT_EQ(*EncodeJson(walked), *EncodeJson(dom));
  // Without padding to spare the body is copied first; the outcome is the same.
  std::string tight = body;
  tight.shrink_to_fit();
  T tight_out = start;
  const Result<void> again = DecodeAnswer(tight, &tight_out);
  EXPECT_EQ(again ? "" : again.error().text(), want ? "" : want.error().text());
}

// Only the envelope wanted: ParseAnswer's verdict.
void ExpectEnvelopeAsDom(const std::string& body) {
  SCOPED_TRACE(body.size() > 300 ? body.substr(0, 300) + "..." : body);
  ApiResponse env;
  const Result<void> want = ParseAnswer(body, &env);
  bool ok = !want;
  const Result<void> got = DecodeAnswer(body, nullptr, &ok);
  EXPECT_EQ(got ? "" : got.error().text(), want ? "" : want.error().text());
  EXPECT_EQ(ok, want.has_value());
}

std::string Envelope(const std::string& data) {
  return R"({"code":0,"message":"ok","data":)" + data + "}";
}

TEST(DecodeAnswer, TextAsTheDomParserJudgesIt) {
  const std::string bodies[] = {
      "",
      "   ",
      "<html><body>bad gateway</body></html>",
      R"({"code":0,"message":"ok"} x)",
      R"({"code":0}})",
      R"({"code":0}{})",
      std::string(R"({"code":0})") + '\0',  // nlohmann ends the text at a NUL
      "\xEF\xBB\xBF{\"code\":0,\"data\":{\"switch_IP\":\"10.0.0.1\"}}",  // a byte-order mark
      R"({"code":0,"data":{"switch_IP":"a)",
      R"({"code":0,"data":{"switch_IP":"\x"}})",
      R"({"code":0,"data":{"switch_IP":"\ud800"}})",
      R"({"code":0,"data":{"switch_IP":"\udc00x"}})",
      R"({"code":0,"data":{"switch_IP":"\ud83d\ude00"}})",
      "{\"code\":0,\"data\":{\"switch_IP\":\"tab\there\"}}",
      R"({"code":0,"data":{"switch_type":01}})",
      R"({"code":0,"data":{"switch_type":1.}})",
      R"({"code":0,"data":{"switch_type":-}})",
      R"({"code":0,"data":{"bandwidth_x":1e400}})",  // overflow in a member nobody reads
      R"({"code":0,"data":{"ports":[{"bandwidth":1e-400}]}})",
      R"({"code":0,"data":{"extra":tru}})",
      R"({"code":0,"data":{"extra":nul}})",
      R"({"code":0,"data":{"extra":[1 2]}})",
      R"({"code":0,"data":{"extra":[1,]}})",
      R"({"code":0,"data":{"extra":{"a" 1}}})",
      R"({"code":0,"data":{"extra":{"a":1,}}})",
      R"({"code":0,"data":{"extra":{"k\q":1}}})",
      R"({"code":0,"data":{"ports":[{"uplink_port":"GE1" "status":"1"}]}})",
      R"({"code":0,"data":{"ports":[{"uplink_port":"GE1","status":"1"})",
      "{\"code\":0,\"data\":{\"switch_IP\":\"a\xff\"}}",   // bad UTF-8, repaired
      "{\"code\":0,\"data\":{\"switch_IP\":\"a\xff\",}}",  // bad UTF-8 and bad text
      "{\"code\":0,\"data\":{\"switch_\xc0P\":\"a\"}}",
  };
  for (const auto& body : bodies) ExpectSameAsDom<BurstWithUplinkPortResp>(body);
}

TEST(DecodeAnswer, DepthBoundAsBefore) {
  const auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string bodies[] = {
      Envelope(nest(63)),
      Envelope(nest(64)),
      R"({"code":0,"data":{"extra":)" + nest(63) + "}}",
      R"({"code":0,"data":{"extra":)" + nest(64) + "}}",
      R"({"code":)" + nest(63) + "}",
      R"({"code":)" + nest(64) + "}",
      R"({"data":)" + std::string(100000, '['),
      R"({"code":0,"message":")" + std::string(1000, '[') + R"("})",
  };
  for (const auto& body : bodies) {
    ExpectSameAsDom<BurstWithUplinkPortResp>(body);
    ExpectEnvelopeAsDom(body);
  }
}

TEST(DecodeAnswer, EnvelopeRulesAndTheirOrder) {
  const std::string bodies[] = {
      "[1,2]",
      R"("text")",
      "12",
      "null",
      "{}",
      R"({"code":null,"message":null,"data":null})",
      R"({"code":"0"})",
      R"({"code":0.5})",
      R"({"code":1.0})",
      R"({"code":1e2})",
      R"({"code":-0})",
      R"({"code":true})",
      R"({"code":{"a":[1,"x"]}})",
      R"({"code":[1, 2.50]})",
      R"({"code":"\u00e9\n"})",
      R"({"code":9223372036854775807})",
      R"({"code":9223372036854775808})",
      R"({"code":-9223372036854775808})",
      R"({"code":-9223372036854775809})",
      R"({"code":18446744073709551616})",
      R"({"code":3,"message":"kg group unknown"})",
      R"({"code":3})",
      R"({"message":5})",
      R"({"message":5,"code":"x"})",
      // A code or message error comes before code's verdict, which comes
      // before data's, wherever each stands in the text.
      R"({"data":{"switch_type":"1"},"code":7,"message":"no"})",
      R"({"data":{"switch_type":"1"},"message":[],"code":0})",
      R"({"data":{"switch_type":"1"},"code":0,"message":"ok"})",
      R"({"code":7,"data":{"switch_type":"1"},"x":tru})",
      // A key given twice: the DOM keeps the last.
      R"({"code":1,"code":0,"data":{"switch_IP":"a"}})",
      R"({"code":"x","code":0})",
      R"({"code":0,"data":{"switch_IP":1},"data":{"switch_IP":"b"}})",
      R"({"code":0,"data":{"switch_IP":"a","switch_IP":"b"}})",
      R"({"code":0,"data":{"ports":[{"status":1,"status":"2"}]}})",
      R"({"code":0,"data":{"extra":{"a":1,"a":2}}})",
      R"({"code":0,"data":null})",
      R"({"code":0,"message":"ok"})",
  };
  for (const auto& body : bodies) {
    ExpectSameAsDom<BurstWithUplinkPortResp>(body);
    ExpectEnvelopeAsDom(body);
  }
}

TEST(DecodeAnswer, DataAsDecodeJsonFillsIt) {
  BurstWithUplinkPortResp before;
  before.kg_group = "kept";
  before.switch_ip = "10.9.9.9";
  before.ports = {{"GE9", "2", 5}};
  const std::string bodies[] = {
      Envelope(
          R"({"kg_group":"kg1","switch_name":"core1","switch_type":1,"switch_IP":"10.0.0.1",)"
          R"("ports":[{"uplink_port":"100GE1/0/1","status":"1","bandwidth":1000},)"
          R"({"uplink_port":"100GE1/0/2","status":"2","bandwidth":2.5e3,"note":{"x":[null]}}]})"),
      Envelope(R"({"switch_name":"only"})"),  // the rest stays as it was
      Envelope(R"({"switch_name":null,"ports":null})"),
      Envelope(R"({"ports":[]})"),
      Envelope(R"({"ports":[{},{"bandwidth":-0},{"bandwidth":-0.0},{"bandwidth":1e-7}]})"),
      Envelope(R"({"switch_type":9007199254740993})"),
      Envelope(R"({"switch_type":-9223372036854775808})"),
      Envelope(R"({"switch_type":9223372036854775807})"),
      Envelope(R"({"switch_type":2.0})"),
      Envelope(R"({"switch_type":2.5})"),
      Envelope(R"({"switch_type":1e30})"),
      Envelope(R"({"switch_type":-0})"),
      Envelope(R"({"kg\u005fgroup":"escaped key","Kg_group":"case differs"})"),
      Envelope(R"({"switch_name":"\"q\" \\ \/ \b\f\n\r\t \u4ea4\u6362\u673a \u0000"})"),
      // The first error in declaration order is the one named.
      Envelope(R"({"ports":[{"status":1}],"switch_type":"1","switch_name":5})"),
      Envelope(R"({"ports":[{"bandwidth":"x","status":1},{"status":2}],"switch_ip":5})"),
      Envelope(R"({"ports":[{"uplink_port":"a"},{"uplink_port":[1]},{"uplink_port":{}}]})"),
      Envelope(R"({"ports":{"uplink_port":"a"}})"),
      Envelope(R"({"ports":[1,"a",true,null]})"),
      Envelope(R"({"kg_group":true,"switch_type":false})"),
      Envelope("[]"),
      Envelope(R"("text")"),
      Envelope("0"),
      Envelope("false"),
  };
  for (const auto& body : bodies) {
    ExpectSameAsDom<BurstWithUplinkPortResp>(body, before);
    ExpectSameAsDom<std::vector<KgSwitchInfo>>(body);
  }
  const std::string lists[] = {
      Envelope(R"([{"switch_IP":"a","uplink_ports":["x","y"],"high_gb":2.5},{"switch_IP":"b"}])"),
      Envelope(R"([{"uplink_ports":["x",1]},{"switch_type":"1"}])"),
      Envelope(R"([{"uplink_ports":"x"}])"),
      Envelope(R"([null,{"switch_IP":"b"}])"),
      Envelope(R"({"switches":[{"swip":"s","interfaces":[{"name":"GE1","ds":7}]}]})"),
  };
  for (const auto& body : lists) {
    ExpectSameAsDom<std::vector<KgSwitchInfo>>(body, {KgSwitchInfo{.switch_name = "untouched"}});
    ExpectSameAsDom<KgInterfaceResp>(body);
  }
}

TEST(DecodeAnswer, MapsOptionalsAndBools) {
  Odd before;
  before.counts = {{"kept", 1}};
  before.items = std::vector<IpMacInfo>{{"1.1.1.1", "m", "GE1"}};
  const std::string bodies[] = {
      Envelope(R"({"counts":{"b":2,"a":1},"items":[{"ip":"2.2.2.2","ifName":"GE2"}],"on":true})"),
      Envelope(R"({"items":null,"on":null})"),
      Envelope(R"({"items":[]})"),
      Envelope(R"({"items":{"ip":"x"}})"),
      Envelope(R"({"on":1})"),
      Envelope(R"({"ratio":"1"})"),
      // Map members are decoded in key order: the smallest bad key is named.
      Envelope(R"({"counts":{"z":"1","b":1.5,"c":[]}})"),
      Envelope(R"({"counts":{"k":1,"k":"2"}})"),
      Envelope(R"({"counts":{"\u00e9":"x","e":"y"}})"),
      Envelope(R"({"counts":[]})"),
  };
  for (const auto& body : bodies) ExpectSameAsDom<Odd>(body, before);
}

std::string PortsAnswer(int n) {
  std::string ports;
  for (int i = 0; i < n; ++i) {
    if (i) ports += ",";
    ports += R"({"uplink_port":"100GE1/0/)" + std::to_string(i) + R"(","status":")" +
             std::to_string(1 + i % 2) + R"(","bandwidth":)" + std::to_string(1000 + i) + "}";
  }
  return Envelope(R"({"kg_group":"kg1","switch_IP":"10.0.0.1","ports":[)" + ports + "]}");
}

TEST(DecodeAnswer, LargeAnswer) {
  const std::string body = PortsAnswer(20000);
  ExpectSameAsDom<BurstWithUplinkPortResp>(body);
  BurstWithUplinkPortResp out;
  ASSERT_TRUE(DecodeAnswer(body, &out));
  ASSERT_EQ(out.ports.size(), 20000u);
  EXPECT_EQ(out.ports[19999].uplink_port, "100GE1/0/19999");
  EXPECT_EQ(out.ports[19999].bandwidth, 20999);
}

// Decodes at the same time share the kept parser safely, each with its own.
TEST(DecodeAnswer, DecodesAtOnceGetTheirOwnRecords) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      const int n = 100 + 50 * t;
      const std::string body = PortsAnswer(n);
      for (int i = 0; i < 40; ++i) {
        BurstWithUplinkPortResp out;
        if (!DecodeAnswer(body, &out) || out.ports.size() != static_cast<size_t>(n) ||
            out.ports.back().uplink_port != "100GE1/0/" + std::to_string(n - 1))
          ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Sanitizers keep or shadow what is freed: their RSS says nothing of ours.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryFiguresMean = false;
#else
constexpr bool kMemoryFiguresMean = true;
#endif

// Text that simdjson refuses and nlohmann reads, and keys given twice, are
// decoded by a second walk, not a DOM: a hostile peer cannot make a large
// answer cost many times its size that way.
TEST(DecodeAnswer, ShapesTheFirstWalkCannotTakeBuildNoDom) {
  ReturnFreedMemoryToTheSystem();  // as the agent does: freed memory is unmapped
  constexpr int kPorts = 300000;   // 18 MB of text; its DOM would take seven times that
  const std::string body = PortsAnswer(kPorts);
  const std::string shapes[] = {
      "\xEF\xBB\xBF" + body,
      body + std::string(1, '\0') + "ignored after a NUL",
      R"({"code":1,)" + body.substr(1),
      body.substr(0, body.size() - 3) + R"(,{"status":"1","status":"2"}]}})",
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.substr(0, 40));
    BurstWithUplinkPortResp out;
    malloc_trim(0);  // what an earlier shape left in the arenas would hide this one's growth
    testing::ResetPeakRss();
    const int64_t before = testing::ProcStatusKb("VmRSS");
    ASSERT_TRUE(DecodeAnswer(shape, &out));
    const int64_t grew_kb = testing::ProcStatusKb("VmHWM") - before;
    EXPECT_GE(out.ports.size(), static_cast<size_t>(kPorts));
    if (kMemoryFiguresMean) {
      EXPECT_LT(grew_kb, static_cast<int64_t>(5 * body.size() / 1024)) << "kB";
    }
    std::printf("  peak growth %lld kB for %zu bytes\n", static_cast<long long>(grew_kb),
                shape.size());
  }
  ExpectSameAsDom<BurstWithUplinkPortResp>(shapes[3].substr(0, 2000) + "]}}");
}

}  // namespace
}  // namespace qos
