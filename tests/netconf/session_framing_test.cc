#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netconf/framing.h"

namespace qos {
namespace {

// Feeds wire in pieces cut at the given offsets and collects every message.
Result<std::vector<std::string>> ReadAll(FrameReader& r, const std::string& wire,
                                         const std::vector<size_t>& cuts) {
  std::vector<std::string> out;
  size_t prev = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(wire.size());
  for (size_t end : ends) {
    r.Feed(std::string_view(wire).substr(prev, end - prev));
    prev = end;
    for (;;) {
      auto m = r.Next();
      if (!m) return Fail(m.error());
      if (!*m) break;
      out.push_back(**m);
    }
  }
  return out;
}

// Message bytes come back untouched: CR LF, lone CR, blank lines, "#" lines
// and fragments of either delimiter inside the data.
TEST(FramingTest, EveryTwoWaySplitYieldsTheSameMessages) {
  struct Case {
    Framing framing;
    std::vector<std::string> messages;
    size_t max_chunk;  // chunked only; small values put headers inside messages
  };
  const Case cases[] = {
      {Framing::kChunked,
       {"<rpc-reply message-id=\"1\"><ok/></rpc-reply>", "line one\r\nline two\rthree\n\n#5\n]]>]]",
        "\n##\n not an end inside data ]]>]", "x"},
       7},
      {Framing::kChunked, {"<hello/>", "<b/>"}, 0},
      {Framing::kEndOfMessage,
       {"<rpc-reply message-id=\"1\"><ok/></rpc-reply>", "a\r\nb\r\n", "\n#3\nabc\n##\n", "]]>]", "y"},
       0},
  };
  for (const auto& c : cases) {
    std::string wire;
    for (const auto& m : c.messages)
      wire += c.framing == Framing::kChunked ? EncodeChunked(m, c.max_chunk) : EncodeEndOfMessage(m);
    for (size_t cut = 0; cut <= wire.size(); ++cut) {
      FrameReader r(c.framing);
      auto got = ReadAll(r, wire, {cut});
      ASSERT_TRUE(got) << got.error().text();
      ASSERT_EQ(*got, c.messages) << "cut at " << cut;
      EXPECT_FALSE(r.HasPartial());
    }
  }
}

TEST(FramingTest, ByteAtATimeAndThreeWaySplits) {
  std::string wire = EncodeChunked("<a>hello</a>", 3) + EncodeChunked("<b/>");
  for (size_t i = 0; i <= wire.size(); ++i) {
    for (size_t j = i; j <= wire.size(); ++j) {
      FrameReader r(Framing::kChunked);
      auto got = ReadAll(r, wire, {i, j});
      ASSERT_TRUE(got) << got.error().text();
      ASSERT_EQ(*got, (std::vector<std::string>{"<a>hello</a>", "<b/>"})) << i << "," << j;
    }
  }
  std::vector<size_t> every;
  for (size_t i = 1; i < wire.size(); ++i) every.push_back(i);
  FrameReader r(Framing::kChunked);
  auto got = ReadAll(r, wire, every);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);
}

TEST(FramingTest, SwitchToChunkedAfterHelloParsesBytesAlreadyBuffered) {
  // The peer's hello and its first chunked reply arrive in one read.
  std::string wire = EncodeEndOfMessage("<hello/>") + EncodeChunked("<rpc-reply/>", 4);
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    FrameReader r;
    r.Feed(std::string_view(wire).substr(0, cut));
    std::optional<std::string> hello;
    auto m = r.Next();
    ASSERT_TRUE(m);
    if (!*m) {
      r.Feed(std::string_view(wire).substr(cut));
      m = r.Next();
      ASSERT_TRUE(m && *m);
      hello = **m;
      r.SetFraming(Framing::kChunked);
    } else {
      hello = **m;
      r.SetFraming(Framing::kChunked);
      r.Feed(std::string_view(wire).substr(cut));
    }
    EXPECT_EQ(*hello, "<hello/>");
    auto reply = r.Next();
    ASSERT_TRUE(reply && *reply) << cut;
    EXPECT_EQ(**reply, "<rpc-reply/>");
  }
}

TEST(FramingTest, MalformedChunkedInputFailsAndStaysFailed) {
  struct Case {
    const char* wire;
    const char* error;
  };
  const Case cases[] = {
      {"#4\nabcd\n##\n", "chunked framing: expected newline, got #"},
      {"\n4\nabcd\n##\n", "chunked framing: expected '#', got 4"},
      {"\n#0\n\n##\n", "chunked framing: bad chunk size start 0"},
      {"\n#04\nabcd\n##\n", "chunked framing: bad chunk size start 0"},
      {"\n#-1\n", "chunked framing: bad chunk size start -"},
      {"\n#4 \nabcd", "chunked framing: bad chunk size character  "},
      {"\n#4\r\nabcd", "chunked framing: bad chunk size character \\x0d"},
      {"\n#4294967296\n", "chunked framing: chunk size too large"},
      {"\n#99999999999\n", "chunked framing: chunk size too large"},
      {"\n##\n", "chunked framing: end of chunks before any chunk"},
      {"\n#4\nabcd\n##x", "chunked framing: expected newline after ##, got x"},
      {"\n#4\nabcdX#", "chunked framing: expected newline, got X"},
  };
  for (const auto& c : cases) {
    FrameReader r(Framing::kChunked);
    auto got = ReadAll(r, c.wire, {});
    ASSERT_FALSE(got) << c.wire;
    EXPECT_EQ(got.error().text(), c.error) << c.wire;
    r.Feed("\n#1\na\n##\n");
    auto again = r.Next();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), c.error);
  }
}

TEST(FramingTest, LargestChunkSizeIsAcceptedAsHeader) {
  FrameReader r(Framing::kChunked);
  r.Feed("\n#4294967295\nabc");
  auto m = r.Next();
  ASSERT_TRUE(m);
  EXPECT_FALSE(*m);
  EXPECT_TRUE(r.HasPartial());
}

TEST(FramingTest, EndOfMessageKeepsBytesUntilTheMarkIsComplete) {
  FrameReader r;
  r.Feed("<a/>]]>]]");
  auto m = r.Next();
  ASSERT_TRUE(m);
  EXPECT_FALSE(*m);
  EXPECT_TRUE(r.HasPartial());
  r.Feed(">tail");
  m = r.Next();
  ASSERT_TRUE(m && *m);
  EXPECT_EQ(**m, "<a/>");
  m = r.Next();
  ASSERT_TRUE(m);
  EXPECT_FALSE(*m);
  EXPECT_TRUE(r.HasPartial());
}

}  // namespace
}  // namespace qos
