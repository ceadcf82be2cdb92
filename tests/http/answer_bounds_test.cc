// What a hostile or broken peer can make the HTTP client do: answers nested
// too deeply, too long (plain, announced, compressed) and redirects away from
// the server, each a clear error with the process alive and its memory near
// the configured bound. Real servers on loopback.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/allocator.h"
#include "central-sim/central_sim.h"
#include "central-sim/test_pki.h"
#include "http/client.h"
#include "support/proc_status.h"
#include "support/raw_http_server.h"

namespace qos {
namespace {

using testing::ProcStatusKb;
using testing::RawHttpServer;
using testing::ResetPeakRss;
namespace fs = std::filesystem;

// ThreadSanitizer's shadow memory grows with every byte touched: its RSS
// figures say nothing about the client's.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMemoryFiguresMean = false;
#else
constexpr bool kMemoryFiguresMean = true;
#endif

constexpr char kDepthError[] = "解析JSON响应失败:  JSON nested deeper than 64 levels";
constexpr int64_t kLimit = int64_t{8} << 20;
constexpr char kTooLarge[] = "读取响应体失败: answer body larger than 8388608 bytes";
constexpr char kOkEnvelope[] = R"({"code":0,"message":"ok"})";
constexpr char kRequestBody[] = R"({"kg_group":"kg1"})";

// levels arrays, one inside the other.
std::string Nest(int levels, std::string_view inner = "") {
  return std::string(static_cast<size_t>(levels), '[') + std::string(inner) +
         std::string(static_cast<size_t>(levels), ']');
}
// An envelope whose data makes the whole answer levels deep (the envelope is one).
std::string EnvelopeOfDepth(int levels) {
  return R"({"code":0,"message":"ok","data":)" + Nest(levels - 1) + "}";
}

TEST(ParseAnswer, RefusesJsonNestedDeeperThan64) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // "" for success
  };
  std::string objects65 = R"({"code":0,"data":)";
  for (int i = 0; i < 64; ++i) objects65 += R"({"a":)";
  objects65 += "1" + std::string(65, '}');
  const Case cases[] = {
      {"63 levels", EnvelopeOfDepth(63), ""},
      {"64 levels", EnvelopeOfDepth(64), ""},
      {"65 levels", EnvelopeOfDepth(65), kDepthError},
      {"65 levels of objects", objects65, kDepthError},
      {"100,000 levels", EnvelopeOfDepth(100000), kDepthError},
      {"100,000 opened, never closed", R"({"data":)" + std::string(100000, '['), kDepthError},
      // Siblings do not add up: a counter that never goes down would refuse this.
      {"two 62-deep siblings", R"({"code":0,"data":[)" + Nest(62) + "," + Nest(62) + "]}", ""},
      {"brackets inside a string", R"({"code":0,"message":")" + std::string(1000, '[') + R"("})",
       ""},
      {"escaped quote, then brackets in the string",
       R"({"code":0,"message":"\")" + std::string(1000, '{') + R"("})", ""},
      // An escaped backslash ends in a real quote: what follows is counted.
      {"escaped backslash before the closing quote",
       R"({"code":0,"message":"\\","data":)" + Nest(64) + "}", kDepthError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiResponse env{.message = "untouched"};
    nlohmann::json answer = "untouched";
    auto err = ParseAnswer(c.body, &env, &answer);
    if (c.error.empty()) {
      EXPECT_TRUE(err) << err.error().text();
      EXPECT_FALSE(answer.is_string());
    } else {
      ASSERT_FALSE(err);
      EXPECT_EQ(err.error().text(), c.error);
      ASSERT_NE(err.error().cause(), nullptr);
      EXPECT_EQ(env.message, "untouched");
      EXPECT_EQ(answer, "untouched");
    }
  }
}

int64_t StatusKb(const std::string& field) { return ProcStatusKb(field); }
// ResetPeakRss: with the agent's allocator settings (see SetUp) large blocks
// are unmapped when freed, so a row cannot hide its growth in memory an
// earlier row kept.

// A body of total bytes in 64 KiB pieces, made as it is sent: prefix first,
// then fill. chunked: each piece framed as a chunk, and the last chunk sent.
std::function<bool(std::string*)> Stream(int64_t total, std::string prefix = "", char fill = ' ',
                                         bool chunked = false) {
  auto sent = std::make_shared<int64_t>(0);
  auto done = std::make_shared<bool>(false);
  return [=](std::string* piece) {
    if (*done) return false;
    if (*sent == total) {
      *done = true;
      piece->assign(chunked ? "0\r\n\r\n" : "");
      return chunked;
    }
    const size_t n = static_cast<size_t>(std::min<int64_t>(total - *sent, 65536));
    *sent += static_cast<int64_t>(n);
    piece->clear();
    if (chunked) {
      char size[32];
      piece->append(size, static_cast<size_t>(snprintf(size, sizeof size, "%zx\r\n", n)));
    }
    const size_t start = piece->size();
    piece->append(*sent == static_cast<int64_t>(n) ? prefix : "");
    piece->resize(start + n, fill);
    if (chunked) piece->append("\r\n");
    return true;
  };
}

// gzip of chunks MiB of spaces, built from one compressed MiB: after a full
// flush deflate's output for the same input repeats, so the copies chain into
// one valid stream; the trailer's CRC is combined to match.
std::string GzipBomb(size_t chunks) {
  const std::string chunk(size_t{1} << 20, ' ');
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  auto run = [&](int flush) {
    std::string out(chunk.size(), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = static_cast<uInt>(chunk.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, flush), Z_OK);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  const std::string first = run(Z_FULL_FLUSH);  // with the gzip header
  const std::string block = run(Z_FULL_FLUSH);
  EXPECT_EQ(run(Z_FULL_FLUSH), block);
  deflateEnd(&z);
  std::string out = first;
  out.reserve(first.size() + block.size() * chunks + 10);
  for (size_t i = 1; i < chunks; ++i) out += block;
  out += std::string("\x03\x00", 2);  // an empty final block
  const uLong one =
      crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()));
  uLong crc = one;
  for (size_t i = 1; i < chunks; ++i)
    crc = crc32_combine(crc, one, static_cast<z_off_t>(chunk.size()));
  const uint32_t size = static_cast<uint32_t>(chunks << 20);  // modulo 2^32, as gzip keeps it
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  return out;
}

std::string Head(const std::string& headers) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + headers;
}
std::string Length(int64_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }

class AnswerBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ReturnFreedMemoryToTheSystem();  // as the agent does
    ConfigureHttpClient({.max_answer_bytes = kLimit});
  }
  void TearDown() override { ConfigureHttpClient({}); }

  // One POST from a thread of the default stack size, as the task threads have.
  Result<void> PostFromThread(const HttpRequest& req) {
    Result<void> err;
    std::thread([&] {
      ApiResponse env;
      err = DoRequestEnvelope(req, nullptr, &env);
    }).join();
    return err;
  }
  HttpRequest Post(const std::string& url) {
    return HttpRequest{"POST", url, std::nullopt, std::nullopt, RequestBody{kRequestBody}};
  }

  RawHttpServer server_;
};

TEST_F(AnswerBoundsTest, HostileAnswersFailClearlyWithMemoryNearTheBound) {
  struct Case {
    const char* name;
    std::function<RawHttpServer::Answer()> answer;
    std::string error;                 // "" for success
    int64_t max_growth_kb = 64 << 10;  // of the peak RSS, when refused
  };
  const std::string deep = EnvelopeOfDepth(100000);  // 200 KB
  const std::string bomb = GzipBomb(4096);           // 4 MiB inflating to 4 GiB
  const int64_t kGiB = int64_t{1} << 30;
  const Case cases[] = {
      {"JSON nested 100,000 deep",
       [&] { return RawHttpServer::Fixed(Head(Length(deep.size())), deep); }, kDepthError},
      {"body of exactly the bound",
       [] { return RawHttpServer::Answer{Head(Length(kLimit)), Stream(kLimit, kOkEnvelope)}; }, ""},
      {"one byte over, no length (until close)",
       [] { return RawHttpServer::Answer{Head(""), Stream(kLimit + 1, kOkEnvelope)}; }, kTooLarge},
      {"a gigabyte, chunked",
       [&] {
         return RawHttpServer::Answer{Head("Transfer-Encoding: chunked\r\n"),
                                      Stream(kGiB, "", ' ', true)};
       },
       kTooLarge},
      // Refused on its head: not even the bound's worth of bytes is read.
      {"a gigabyte announced by Content-Length",
       [&] { return RawHttpServer::Answer{Head(Length(kGiB)), Stream(kGiB)}; }, kTooLarge, 2 << 10},
      {"gzip bomb",
       [&] {
         return RawHttpServer::Fixed(Head("Content-Encoding: gzip\r\n" + Length(bomb.size())),
                                     bomb);
       },
       kTooLarge},
      {"gzip bomb, no length",
       [&] { return RawHttpServer::Fixed(Head("Content-Encoding: gzip\r\n"), bomb); }, kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetHandler([&](const RawHttpServer::Request&) { return c.answer(); });
    ResetPeakRss();
    const int64_t before = StatusKb("VmRSS");
    auto err = PostFromThread(Post(server_.Url() + "/velmark/get_high_gb"));
    const int64_t grew = StatusKb("VmHWM") - before;
    EXPECT_EQ(!err ? err.error().text() : "", c.error);
    // An accepted answer costs its copies and its DOM; a refused one only
    // what was read up to the bound.
    if (!c.error.empty() && kMemoryFiguresMean) {
      EXPECT_LT(grew, c.max_growth_kb) << "kB";
    }
    std::printf("  %-40s peak RSS +%lld kB\n", c.name, static_cast<long long>(grew));
  }
}

TEST_F(AnswerBoundsTest, RedirectsStayWithinTheOrigin) {
  RawHttpServer elsewhere("127.0.0.2"), other_port;
  const auto ok = [](const RawHttpServer::Request&) {
    return RawHttpServer::Fixed(Head(Length(sizeof kOkEnvelope - 1)), kOkEnvelope);
  };
  elsewhere.SetHandler(ok);
  other_port.SetHandler(ok);
  const std::string home = server_.Url();
  struct Case {
    const char* name;
    std::string start;     // the first target
    std::string location;  // what /start answers
    int status;
    bool no_redirects;
    std::string error;              // "" for success
    std::vector<std::string> seen;  // method and target of each request home got
  };
  const Case cases[] = {
      {"relative, 302 turns POST into GET",
       "/start",
       "/end",
       302,
       false,
       "",
       {"POST /start", "GET /end"}},
      {"absolute, 307 keeps POST",
       "/start",
       home + "/end",
       307,
       false,
       "",
       {"POST /start", "POST /end"}},
      {"three in a row", "/r1", "", 0, false, "", {"POST /r1", "GET /r2", "GET /r3", "GET /end"}},
      {"a fourth",
       "/loop",
       "",
       0,
       false,
       "发送HTTP请求失败: redirect not followed: 302 to " + home + "/loop (more than 3 redirects)",
       {"POST /loop", "GET /loop", "GET /loop", "GET /loop"}},
      {"another host",
       "/start",
       elsewhere.Url() + "/end",
       307,
       false,
       "发送HTTP请求失败: redirect not followed: 307 to " + elsewhere.Url() +
           "/end (another origin)",
       {"POST /start"}},
      {"another port",
       "/start",
       other_port.Url() + "/end",
       308,
       false,
       "发送HTTP请求失败: redirect not followed: 308 to " + other_port.Url() +
           "/end (another origin)",
       {"POST /start"}},
      {"scheme-relative to another host",
       "/start",
       "//127.0.0.2:" + std::to_string(elsewhere.port()) + "/end",
       302,
       false,
       "发送HTTP请求失败: redirect not followed: 302 to " + elsewhere.Url() +
           "/end (another origin)",
       {"POST /start"}},
      {"query and fragment kept out of the text",
       "/start",
       elsewhere.Url() + "/end?access_token=t0k&sign=s#f",
       307,
       false,
       "发送HTTP请求失败: redirect not followed: 307 to " + elsewhere.Url() +
           "/end (another origin)",
       {"POST /start"}},
      {"not a URL",
       "/start",
       "http://[::1\x1b",
       302,
       false,
       "发送HTTP请求失败: redirect not followed: 302 to http://[::1? (not a URL)",
       {"POST /start"}},
      {"a request that follows none",
       "/start",
       "/end",
       302,
       true,
       "发送HTTP请求失败: redirect not followed: 302 to " + home +
           "/end (this request follows no redirect)",
       {"POST /start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetHandler([&](const RawHttpServer::Request& r) {
      auto moved = [](int status, const std::string& to) {
        return RawHttpServer::Fixed("HTTP/1.1 " + std::to_string(status) +
                                    " Moved\r\nLocation: " + to + "\r\nContent-Length: 0\r\n");
      };
      if (r.target == "/start") return moved(c.status, c.location);
      if (r.target == "/r1") return moved(302, "/r2");
      if (r.target == "/r2") return moved(302, "/r3");
      if (r.target == "/r3") return moved(302, "/end");
      if (r.target == "/loop") return moved(302, "/loop");
      return ok(r);
    });
    server_.ClearRequests();
    HttpRequest req = Post(home + c.start);
    req.no_redirects = c.no_redirects;
    auto err = PostFromThread(req);
    EXPECT_EQ(!err ? err.error().text() : "", c.error);
    std::vector<std::string> seen;
    for (const auto& r : server_.Requests()) {
      seen.push_back(r.method + " " + r.target);
      EXPECT_EQ(r.body, r.method == "POST" ? kRequestBody : "") << seen.back();
    }
    EXPECT_EQ(seen, c.seen);
  }
  EXPECT_TRUE(elsewhere.Requests().empty());
  EXPECT_TRUE(other_port.Requests().empty());
}

TEST_F(AnswerBoundsTest, NoRedirectFromHttpsToHttp) {
  const fs::path dir =
      fs::temp_directory_path() / ("answer_bounds_test_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string err;
  auto ca = centralsim::TestCa::Create(dir, &err);
  ASSERT_TRUE(ca) << err;
  centralsim::Options o;
  ASSERT_TRUE(ca->Issue("server", {"IP:127.0.0.1"}, &o.cert_file, &o.key_file, &err)) << err;
  centralsim::CentralSim https(o);
  ASSERT_TRUE(https.Start(&err)) << err;
  const std::string plain = server_.Url() + "/end";
  https.SetAnswer("/start", centralsim::Answer::Redirect(plain, 307));
  ConfigureHttpClient({.ca_file = ca->ca_file(), .max_answer_bytes = kLimit});

  auto failed = PostFromThread(Post(https.base_url() + "/start"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "发送HTTP请求失败: redirect not followed: 307 to " + plain + " (from https to http)");
  EXPECT_EQ(https.RequestsTo("/start").size(), 1u);
  EXPECT_TRUE(server_.Requests().empty());
  https.Stop();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qos
