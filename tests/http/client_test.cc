// The HTTP client against central-sim on loopback: envelope rules, time-outs
// and cancellation, what goes on the wire, TLS and connection reuse.
#include "http/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "api/records.h"
#include "central-sim/central_sim.h"
#include "central-sim/test_pki.h"

namespace qos {
namespace {

using centralsim::Answer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One complete record in a list, reused as the data of most answers. Its high_gb of 2.5 is exact
// in binary, so tests can compare it with plain equality, and kSwitches[0] gives the bare object
// for the wrong-shape case.
const nlohmann::json kSwitches = nlohmann::json::parse(R"([
  {"kg_group":"kg1","switch_name":"core1","switch_type":1,"switch_IP":"10.0.0.1","high_gb":2.5,
   "uplink_ports":["100GE1/0/1","100GE1/0/2"]}])");

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Each test gets its own simulator, but the client's time-out and CA settings live outside the
// fixture and would carry over into the next test. TearDown therefore puts them back.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.Start(&err_)) << err_; }
  // Runs even when an ASSERT has left the test body early, so the 1 s limit of the time-out test
  // cannot leak into later tests.
  void TearDown() override {
    SetHttpTimeoutForTesting(30s);
    ConfigureHttpClient({});
  }
  std::string Url(const std::string& path) const { return sim_.base_url() + path; }
  // Posts a fixed record, which goes out as {"kg_group":"kg1"}. With out null only the envelope is
  // judged; with ctx null no context can end the call.
  Result<void> PostHighGb(std::vector<KgSwitchInfo>* out, const Context* ctx = nullptr) {
    return DoPost(Url(kPathGetHighGb), GetIpMacInfoReq{"kg1"}, nullptr, out, ctx);
  }

  centralsim::CentralSim sim_{centralsim::Options{}};
  std::string err_;
};

TEST_F(ClientTest, PostsTheRecordAsJsonAndDecodesData) {
  sim_.SetAnswer(kPathGetHighGb, Answer::Envelope(0, "success", kSwitches));
  std::vector<KgSwitchInfo> out;
  ASSERT_TRUE(PostHighGb(&out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].switch_ip, "10.0.0.1");
  EXPECT_EQ(out[0].high_gb, 2.5);
  EXPECT_EQ(out[0].uplink_ports.size(), 2u);

  auto reqs = sim_.RequestsTo(kPathGetHighGb);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"kg_group":"kg1"})");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  // The text {"kg_group":"kg1"} is 18 bytes: 10 for the quoted key, 5 for the quoted value, and
  // the colon and two braces.
  EXPECT_EQ(reqs[0].header("content-length"), "18");
  EXPECT_EQ(reqs[0].header("accept-encoding"), "gzip");
  // A record is encoded before sending, so its length is known and chunked framing is not needed.
  // Only the stream body in a later test goes out chunked.
  EXPECT_EQ(reqs[0].headers.count("transfer-encoding"), 0u);
}

// Each answer judged by its body alone; the destination is only written on success.
TEST_F(ClientTest, EnvelopeRules) {
  struct Case {
    const char* name;
    Answer answer;
    std::string error;  // "" for success; otherwise the expected prefix
    // Tells whether the seeded record must be replaced by the one in kSwitches. It is separate
    // from error because null or absent data succeeds and still leaves the destination alone.
    bool filled;
  };
  const Case cases[] = {
      {"500 with code 0",
       [] {
         // The envelope is built first and its status changed afterwards. Code 0 in the body has
         // to win over HTTP status 500.
         auto a = Answer::Envelope(0, "ok", kSwitches);
         a.status = 500;
         return a;
       }(),
       "", true},
      {"no code member",
       Answer::Raw(200, R"({"data":)" + kSwitches.dump() + "}", "application/json"), "", true},
      {"null data", Answer::Envelope(0, "ok", nlohmann::json(nullptr)), "", false},
      {"no data", Answer::Envelope(0, "ok"), "", false},
      {"html page", Answer::Raw(200, "<html><body>bad gateway</body></html>"),
       "解析JSON响应失败:  [json.exception", false},
      {"empty body", Answer::Raw(200, ""), "解析JSON响应失败:  ", false},
      {"not an object", Answer::Raw(200, "[1,2]", "application/json"),
       "解析JSON响应失败:  ", false},
      {"code as text", Answer::Raw(200, R"({"code":"0"})", "application/json"),
       "解析JSON响应失败:  ", false},
      {"fractional code", Answer::Raw(200, R"({"code":0.5})", "application/json"),
       "解析JSON响应失败:  ", false},
      {"code 3", Answer::Envelope(3, "kg group unknown", kSwitches),
       "API请求失败: kg group unknown", false},
      {"data of wrong type",
       Answer::Envelope(0, "ok", nlohmann::json::parse(R"([{"switch_type":"1"}])")),
       "解析Data到目标结构体失败: cannot decode JSON string into integer at data[0].switch_type",
       false},
      {"object for a list", Answer::Envelope(0, "ok", kSwitches[0]),
       "解析Data到目标结构体失败: cannot decode JSON object into list at data", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.SetAnswer(kPathGetHighGb, c.answer);
    // Starts with one marked record so that both outcomes can be seen. A decode that appended
    // would give two records, and one that cleared the list before failing would give none; the
    // size check below catches both.
    std::vector<KgSwitchInfo> out{KgSwitchInfo{.switch_name = "untouched"}};
    auto err = PostHighGb(&out);
    if (c.error.empty()) {
      EXPECT_TRUE(err) << err.error().text();
    } else {
      ASSERT_FALSE(err);
      EXPECT_TRUE(StartsWith(err.error().text(), c.error)) << err.error().text();
      // Here the whole text is known, since it is the fixed prefix plus the envelope's message, so
      // it is compared in full. A prefix match alone would let extra text after the message pass.
      if (c.error == "API请求失败: kg group unknown") {
        EXPECT_EQ(err.error().text(), c.error);
      }
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].switch_name, c.filled ? "core1" : "untouched");
  }
}

// With a null destination, data is not decoded, yet a non-zero code must still fail the call with
// the envelope's message.
TEST_F(ClientTest, NoDestinationOnlyChecksTheEnvelope) {
  sim_.SetAnswer(kPathReportSwitchInterfaceInfo, Answer::Envelope(0, "ok", kSwitches));
  EXPECT_TRUE(
      DoPost(Url(kPathReportSwitchInterfaceInfo), std::string("{}"), nullptr, nullptr, nullptr));
  sim_.SetAnswer(kPathReportSwitchInterfaceInfo, Answer::Envelope(7, "rejected"));
  auto err =
      DoPost(Url(kPathReportSwitchInterfaceInfo), std::string("{}"), nullptr, nullptr, nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "API请求失败: rejected");
}

TEST_F(ClientTest, BodiesGoOutUnchangedAndCallerHeadersWin) {
  // The explicit length keeps the NUL from ending the string: 7 bytes of JSON, the NUL, the 0xFF
  // byte and 5 bytes of " tail" make 14. The body is neither valid JSON nor valid UTF-8, so any
  // re-encoding on the way would show.
  const std::string bytes("{\"a\":1}\x00\xff tail", 14);
  ASSERT_TRUE(DoPost(Url("/velmark/get_high_gb"), RawBody{bytes}, nullptr, nullptr, nullptr));
  ASSERT_TRUE(
      DoPost(Url("/velmark/get_high_gb"), std::string("plain text"), nullptr, nullptr, nullptr));
  HttpHeaders headers{{"content-type", "text/plain"}, {"x-trace-id", "t1"}};
  ASSERT_TRUE(DoPost(Url("/velmark/get_high_gb"), std::string("x"), &headers, nullptr, nullptr));
  // A null body still sends a request, with Content-Length 0 and without the default content type,
  // because there is no content to describe.
  ASSERT_TRUE(DoPost(Url("/velmark/get_high_gb"), nullptr, nullptr, nullptr, nullptr));
  // The client is handed a pointer to this stream, so the stream has to outlive the call. Its
  // length is not given in advance, which is why the request is expected to be chunked.
  std::istringstream stream("streamed body");
  ASSERT_TRUE(DoPost(Url("/velmark/get_high_gb"), StreamBody{&stream}, nullptr, nullptr, nullptr));

  // The calls above run one after another, so index i in this list is the i-th post.
  auto reqs = sim_.RequestsTo("/velmark/get_high_gb");
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].body, bytes);
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].body, "plain text");
  EXPECT_EQ(reqs[1].header("content-type"), "application/json");
  EXPECT_EQ(reqs[2].headers.count("content-type"), 1u);
  EXPECT_EQ(reqs[2].header("content-type"), "text/plain");
  EXPECT_EQ(reqs[2].header("x-trace-id"), "t1");
  EXPECT_EQ(reqs[3].body, "");
  EXPECT_EQ(reqs[3].headers.count("content-type"), 0u);
  EXPECT_EQ(reqs[3].header("content-length"), "0");
  EXPECT_EQ(reqs[4].body, "streamed body");
  EXPECT_EQ(reqs[4].header("transfer-encoding"), "chunked");
}

TEST_F(ClientTest, BadHeadersAndMethodsEndTheCallBeforeSending) {
  // Sent as it stands, the CR LF would end this header line and start a second one. The error
  // names the header but does not repeat its value.
  HttpHeaders injected{{"X-A", "v\r\nX-Injected: 1"}};
  auto err = DoPost(Url("/p"), std::string("x"), &injected, nullptr, nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "发送HTTP请求失败: invalid header field value for X-A");
  // A space inside the method would split the request line in the wrong place, so the call fails
  // while the request is being created, with a different prefix from the header error.
  HttpRequest req{"BAD METHOD", Url("/p"), std::nullopt, std::nullopt, std::nullopt};
  err = DoRequest(req, nullptr, nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "创建HTTP请求失败: invalid method BAD METHOD");
  EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(ClientTest, QueryParamsAreMergedSortedAndReplaceExistingKeys) {
  struct Case {
    std::string query;
    std::optional<HttpParams> params;
    std::string target;
  };
  // In the third case both old b pairs give way to the single new one, then the keys are sorted:
  // a=2, b=new, c, z=1. The value "x y&é" is form-encoded: the space becomes +, & becomes %26 and
  // é becomes its UTF-8 bytes %C3%A9. An empty parameter map leaves the query in its given order,
  // just as no map does.
  const Case cases[] = {
      {"?z=1&a=2&a=3", std::nullopt, "/q?z=1&a=2&a=3"},  // no params: verbatim
      {"?z=1&a=2", HttpParams{}, "/q?z=1&a=2"},
      {"?b=old&z=1&a=2&b=older", HttpParams{{"b", "new"}, {"c", "x y&é"}},
       "/q?a=2&b=new&c=x+y%26%C3%A9&z=1"},
      {"", HttpParams{{"k", "v"}}, "/q?k=v"},
      {"?a=%zz&ok=1", HttpParams{{"k", "v"}}, "/q?k=v&ok=1"},  // an undecodable pair is dropped
  };
  sim_.SetAnswer("/q", Answer::Envelope(0, "ok"));
  for (const auto& c : cases) {
    HttpRequest req{"POST", Url("/q") + c.query, std::nullopt, c.params, std::nullopt};
    // Drops the previous case's request, so the size check below counts this case alone.
    sim_.ClearRecords();
    ASSERT_TRUE(DoRequest(req, nullptr, nullptr)) << c.query;
    auto reqs = sim_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, c.target);
  }
  // The new parameter has to go before the fragment, not at the end of the text.
  EXPECT_EQ(*BuildUrl("http://h/p?b=1#frag", {{"a", "2"}}), "http://h/p?a=2&b=1#frag");
  // The bracket of the IPv6 host is not closed, so the URL cannot be parsed and an error comes
  // back in place of a URL.
  auto bad = BuildUrl("http://[::1", {{"a", "1"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(StartsWith(bad.error().text(), "构建URL失败: ")) << bad.error().text();
}

TEST_F(ClientTest, GzipAnswersAreDecoded) {
  auto a = Answer::Envelope(0, "ok", kSwitches);
  a.gzip = true;
  sim_.SetAnswer(kPathGetHighGb, a);
  std::vector<KgSwitchInfo> out;
  ASSERT_TRUE(PostHighGb(&out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].switch_name, "core1");
}

TEST_F(ClientTest, RedirectsAreFollowedUpToThree) {
  // Status 307 obliges the client to repeat the POST with its body; the body check below relies on
  // that.
  sim_.SetAnswer("/old", Answer::Redirect(kPathGetHighGb, 307));
  sim_.SetAnswer(kPathGetHighGb, Answer::Envelope(0, "ok", kSwitches));
  std::vector<KgSwitchInfo> out;
  ASSERT_TRUE(DoPost(Url("/old"), GetIpMacInfoReq{"kg1"}, nullptr, &out, nullptr));
  ASSERT_EQ(out.size(), 1u);
  auto moved = sim_.RequestsTo(kPathGetHighGb);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].body, R"({"kg_group":"kg1"})");  // 307 keeps method and body

  sim_.SetAnswer("/loop", Answer::Redirect("/loop", 302));
  sim_.ClearRecords();
  auto err = DoPost(Url("/loop"), GetIpMacInfoReq{"kg1"}, nullptr, &out, nullptr);
  ASSERT_FALSE(err);
  EXPECT_TRUE(StartsWith(err.error().text(), "发送HTTP请求失败: ")) << err.error().text();
  // The first request and three followed redirects make four. The redirect in the fourth answer is
  // over the limit and ends the call with an error.
  EXPECT_EQ(sim_.RequestsTo("/loop").size(), 4u);
}

TEST_F(ClientTest, TimeOutsTellTheHeadFromTheBody) {
  ASSERT_TRUE(PostHighGb(nullptr));  // connected already: the head comes at once
  // Set only after the warm-up call, so that connecting is not held to the short limit.
  SetHttpTimeoutForTesting(1s);
  auto stalled = Answer::Envelope(0, "ok", kSwitches);
  // The head arrives but the body does not finish, so the time-out has to be reported as a failure
  // to read the body.
  stalled.stall = true;
  sim_.SetAnswer(kPathGetHighGb, stalled);
  std::vector<KgSwitchInfo> out;
  auto err = PostHighGb(&out);
  ASSERT_FALSE(err);
  EXPECT_TRUE(StartsWith(err.error().text(), "读取响应体失败: ")) << err.error().text();
  EXPECT_TRUE(out.empty());

  auto slow = Answer::Envelope(0, "ok", kSwitches);
  // The head comes after 5 s against a limit of 1 s, so the same time-out now strikes while
  // waiting for the head and carries the sending prefix.
  slow.delay = 5s;
  sim_.SetAnswer(kPathGetHighGb, slow);
  err = PostHighGb(&out);
  ASSERT_FALSE(err);
  EXPECT_TRUE(StartsWith(err.error().text(), "发送HTTP请求失败: ")) << err.error().text();
}

TEST_F(ClientTest, AnEndedContextEndsTheRequest) {
  struct Case {
    const char* name;
    bool stall;         // head sent before the context ends
    bool use_deadline;  // ends by deadline rather than cancel()
    std::string error;
  };
  const Case cases[] = {
      {"cancel before the head", false, false, "发送HTTP请求失败: context canceled"},
      {"deadline before the head", false, true, "发送HTTP请求失败: context deadline exceeded"},
      {"cancel in the body", true, false, "读取响应体失败: context canceled"},
  };
  ASSERT_TRUE(PostHighGb(nullptr));  // connected already: the head comes at once
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Answer::Envelope(0, "ok", kSwitches);
    a.stall = c.stall;
    // A 20 s delay keeps the head back well past the 500 ms at which the context ends. With stall
    // there is no delay, so the head is in and the body is being read by then.
    a.delay = c.stall ? 0ms : 20s;
    sim_.SetAnswer(kPathGetHighGb, a);
    // The deadline starts to run here, just before the call, while the cancelling thread below
    // starts its own 500 ms wait.
    Context ctx = c.use_deadline ? Context::WithTimeout(Context::Background(), 500ms)
                                 : Context::WithCancel(Context::Background());
    std::thread canceller;
    if (!c.use_deadline)
      canceller = std::thread([&] {
        std::this_thread::sleep_for(500ms);
        ctx.Cancel();
      });
    std::vector<KgSwitchInfo> out;
    auto err = PostHighGb(&out, &ctx);
    // Must come before the ASSERT below, which returns from the test on failure: destroying a
    // thread that is still joinable ends the process. The thread also uses ctx by reference and so
    // must finish before ctx goes out of scope.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().text(), c.error);
    ASSERT_NE(err.error().cause(), nullptr);  // the cause stays reachable
  }
  Context done = Context::WithCancel(Context::Background());
  done.Cancel();
  // Forgets the earlier cases' requests, so the empty list at the end proves that a context
  // cancelled beforehand sends nothing.
  sim_.ClearRecords();
  auto err = PostHighGb(nullptr, &done);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "发送HTTP请求失败: context canceled");
  EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(ClientTest, UnreachableServerAndProxyVariablesIgnored) {
  // A proxy in the environment would swallow every request; it must not be used.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  sim_.SetAnswer(kPathGetHighGb, Answer::Envelope(0, "ok", kSwitches));
  std::vector<KgSwitchInfo> out;
  auto err = PostHighGb(&out);
  // The variables belong to the whole process, so they are removed before the result is checked.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("ALL_PROXY");
  EXPECT_TRUE(err) << err.error().text();
  EXPECT_EQ(out.size(), 1u);

  // With the server gone, a connection kept from the call above is of no use either, and the
  // failure has to be reported as one of sending.
  sim_.Stop();
  err = PostHighGb(&out);
  ASSERT_FALSE(err);
  EXPECT_TRUE(StartsWith(err.error().text(), "发送HTTP请求失败: ")) << err.error().text();
}

TEST_F(ClientTest, ConnectionsAreKeptAndSharedAcrossThreads) {
  sim_.SetAnswer(kPathGetHighGb, Answer::Envelope(0, "ok", kSwitches));
  // Both workers may add to it at the same moment, hence the atomic.
  std::atomic<int> failures{0};
  auto worker = [&] {
    for (int i = 0; i < 10; ++i) {
      std::vector<KgSwitchInfo> out;
      if (!PostHighGb(&out) || out.size() != 1) ++failures;
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(sim_.requests().size(), 20u);
  // Each worker waits for its answer before posting again, so at most two requests are under way
  // at once and two connections are enough for all 20.
  EXPECT_LE(sim_.connection_count(), 2u);
  // A later request from yet another thread still finds an idle connection.
  sim_.ClearRecords();
  // Joined at once, so the count below is read after the request has finished.
  std::thread([&] { EXPECT_TRUE(PostHighGb(nullptr)); }).join();
  EXPECT_EQ(sim_.connection_count(), 1u);
}

// Gives each test a fresh CA in a directory named after the process id, so test processes running
// side by side do not share key files.
class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("https_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    ca_ = centralsim::TestCa::Create(dir_, &err_);
    ASSERT_TRUE(ca_) << err_;
  }
  // The client lets go of the CA file before the directory that holds it is deleted.
  void TearDown() override {
    ConfigureHttpClient({});
    fs::remove_all(dir_);
  }
  // Starts a simulator whose certificate, signed by the test CA, carries exactly the given names.
  // The caller owns it and must keep it while posting. The checks are EXPECTs because gtest's
  // ASSERT macros cannot be used in a function that returns a value.
  std::unique_ptr<centralsim::CentralSim> Serve(const std::vector<std::string>& sans,
                                                const std::string& name) {
    centralsim::Options o;
    EXPECT_TRUE(ca_->Issue(name, sans, &o.cert_file, &o.key_file, &err_)) << err_;
    auto sim = std::make_unique<centralsim::CentralSim>(o);
    EXPECT_TRUE(sim->Start(&err_)) << err_;
    sim->SetAnswer(kPathGetHighGb, Answer::Envelope(0, "ok", kSwitches));
    return sim;
  }
  fs::path dir_;
  std::unique_ptr<centralsim::TestCa> ca_;
  std::string err_;
};

TEST_F(HttpsTest, PeerVerifiedAgainstTheConfiguredCa) {
  auto sim = Serve({"DNS:localhost", "IP:127.0.0.1"}, "server");
  const std::string url = sim->base_url() + kPathGetHighGb;
  ASSERT_TRUE(StartsWith(url, "https://127.0.0.1:"));
  std::vector<KgSwitchInfo> out;

  auto err = DoPost(url, GetIpMacInfoReq{"kg1"}, nullptr, &out, nullptr);  // system CAs only
  ASSERT_FALSE(err);
  EXPECT_TRUE(StartsWith(err.error().text(), "发送HTTP请求失败: ")) << err.error().text();

  ConfigureHttpClient({.ca_file = ca_->ca_file()});
  err = DoPost(url, GetIpMacInfoReq{"kg1"}, nullptr, &out, nullptr);
  ASSERT_TRUE(err) << err.error().text();
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(sim->requests().size(), 1u);  // the refused attempt never got a request through

  // Scoped to one origin (scheme, host and port; case and path aside), the
  // bundle is not used for any other peer.
  std::string same_origin = "HTTPS" + sim->base_url().substr(5) + "/api/other?x=1";
  // The substr(5) above cuts off "https", so same_origin differs from the real URL only in the
  // case of its scheme and in its path and query. It must still count as the same origin.
  ConfigureHttpClient({.ca_file = ca_->ca_file(), .ca_file_for = same_origin});
  EXPECT_TRUE(DoPost(url, GetIpMacInfoReq{"kg1"}, nullptr, &out, nullptr));
  // Only the port differs from the simulator's, which is enough to make it another origin. The
  // call must fail although the same server was accepted a moment ago, so a connection kept from
  // then must not serve it.
  ConfigureHttpClient({.ca_file = ca_->ca_file(), .ca_file_for = "https://127.0.0.1:1/"});
  err = DoPost(url, GetIpMacInfoReq{"kg1"}, nullptr, &out, nullptr);
  ASSERT_FALSE(err);
  EXPECT_TRUE(StartsWith(err.error().text(), "发送HTTP请求失败: ")) << err.error().text();
  // One request for each of the two accepted calls; neither refused call added one.
  EXPECT_EQ(sim->requests().size(), 2u);
}

TEST_F(HttpsTest, CertificateMustNameTheHost) {
  auto sim = Serve({"DNS:central.example"}, "other");
  // With the CA accepted, the name is the only thing left to object to: the certificate covers
  // central.example, while the URL is the simulator's own address.
  ConfigureHttpClient({.ca_file = ca_->ca_file()});
  auto err =
      DoPost(sim->base_url() + kPathGetHighGb, GetIpMacInfoReq{"kg1"}, nullptr, nullptr, nullptr);
  ASSERT_FALSE(err);
  EXPECT_TRUE(StartsWith(err.error().text(), "发送HTTP请求失败: ")) << err.error().text();
  EXPECT_TRUE(sim->requests().empty());
}

}  // namespace
}  // namespace qos
