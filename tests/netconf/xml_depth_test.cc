// Every reader of a switch's XML bounds how deep it follows nesting: at
// kMaxXmlDepth levels it reads on, one level more is refused with a clear
// error, and a million levels neither crash nor grow the stack. Run on a
// std::thread: the stack the daemon's task threads have.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "netconf/op_results.h"
#include "netconf/reply_reader.h"
#include "netconf/requests.h"
#include "netconf/session.h"
#include "netconf/session_fakes.h"
#include "netconf/xml_scan.h"
#include "netconf/xml_scanner.h"

namespace qos {
namespace {

using namespace std::chrono_literals;

std::string Nest(size_t depth, std::string_view inner = "") {
  std::string out;
  out.reserve(depth * 7 + inner.size());
  for (size_t i = 0; i < depth; ++i) out += "<a>";
  out += inner;
  for (size_t i = 0; i < depth; ++i) out += "</a>";
  return out;
}

Result<void> ErrorOf(const auto& result) {
  if (result) return Ok();
  return Fail(result.error());
}

// The session's hello reader, through a peer whose hello holds `nested`.
Result<void> ReadHello(const std::string& nested) {
  testing::FakePeer peer(
      {.hello = "<hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><capabilities>"
                "<capability>urn:ietf:params:netconf:base:1.0</capability></capabilities>" +
                nested + "<session-id>1</session-id></hello>"});
  return ErrorOf(NetconfSession::Open(peer.ClientTransport(), 10s, {.max_hello = 64u << 20}));
}

// rpc-errors as a session hands them on (their range found by the envelope).
Result<void> ReadRpcError(const std::string& nested) {
  const std::string head = "<rpc-reply><rpc-error><error-severity>warning</error-severity>";
  RpcReply reply{.text = head + nested + "</rpc-error></rpc-reply>"};
  const size_t end = reply.text.size() - std::string_view("</rpc-reply>").size();
  reply.children.push_back(
      {.name = "rpc-error", .begin = 11, .content_begin = 22, .content_end = end - 12, .end = end});
  return RpcErrors(reply);
}

TEST(XmlDepthTest, EveryReaderStopsAtTheBound) {
  struct Reader {
    const char* name;
    int frame;  // levels the reader's own wrapping adds around `nested`
    std::function<Result<void>(const std::string& nested)> read;
    std::string error;  // for one level too many
  };
  const std::string too_deep = "XML nested deeper than 256 levels";
  const Reader readers[] = {
      {"envelope scan", 2,
       [](const std::string& n) {
         return ErrorOf(
             ScanEnvelope("<rpc-reply message-id=\"1\"><data>" + n + "</data></rpc-reply>"));
       },
       too_deep},
      {"reply reader, skipped element", 0,
       [](const std::string& n) { return ErrorOf(ReadEntries<System>(n, {})); }, too_deep},
      {"reply reader, inside a field", 5,
       [](const std::string& n) {
         return ErrorOf(ReadEntries<QosIfLr>("<qos><qosIfQoss><qosIfLrs><qosIfLr><ifName>" + n +
                                                 "</ifName></qosIfLr></qosIfLrs></qosIfQoss></qos>",
                                             {"qosIfQoss", "qosIfLrs", "qosIfLr"}));
       },
       too_deep},
      {"device operation", 0,
       [](const std::string& n) { return ErrorOf(GetIpv4AclGroupResult(n)); },
       "failed to decode ACL config: " + too_deep},
      {"rpc-error reader", 1, ReadRpcError, "malformed rpc-error from the switch: " + too_deep},
      {"hello reader", 1, ReadHello, "malformed hello from the switch: " + too_deep},
  };
  std::thread([&] {
    for (const Reader& r : readers) {
      const size_t bound = static_cast<size_t>(kMaxXmlDepth - r.frame);
      auto at_bound = r.read(Nest(bound));
      EXPECT_TRUE(at_bound) << r.name << ": " << at_bound.error().text();
      auto self_closing = r.read(Nest(bound - 1, "<b/>"));
      EXPECT_TRUE(self_closing) << r.name << ": " << self_closing.error().text();
      const std::string refused[] = {Nest(bound + 1), Nest(bound, "<b/>"), Nest(1000000)};
      for (const std::string& nested : refused) {
        auto err = r.read(nested);
        ASSERT_FALSE(err) << r.name << ", " << nested.size() << " bytes";
        EXPECT_EQ(err.error().text(), r.error) << r.name << ", " << nested.size() << " bytes";
      }
    }
  }).join();
}

// Stepping over a million comments, processing instructions or DOCTYPE-like
// declarations in a row costs no stack either.
TEST(XmlDepthTest, LongRunsOfMarkupAreSteppedOverWithoutRecursion) {
  for (std::string_view unit : {"<!---->", "<?p?>", "<!x>"}) {
    std::string data = "<system><systemInfo>";
    for (int i = 0; i < 1000000; ++i) data += unit;
    data += "<productVer>V1</productVer></systemInfo></system>";
    std::thread([&] {
      auto sys = ReadEntries<System>(data, {});
      ASSERT_TRUE(sys) << sys.error().text();
      ASSERT_EQ(sys->size(), 1u);
      EXPECT_EQ(sys->front().system_info.product_ver, "V1");
    }).join();
  }
}

}  // namespace
}  // namespace qos
