#include <gtest/gtest.h>

#include <optional>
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
       {"<rpc-reply message-id=\"1\"><ok/></rpc-reply>", "a\r\nb\r\n", "\n#3\nabc\n##\n", "]]>]",
        "y"},
       0},
  };
  for (const auto& c : cases) {
    std::string wire;
    for (const auto& m : c.messages)
      wire +=
          c.framing == Framing::kChunked ? EncodeChunked(m, c.max_chunk) : EncodeEndOfMessage(m);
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

// Messages of several megabytes, past the size from which the reader grows
// its buffers into fresh memory and hands a finished end-of-message buffer on
// whole: read in one piece, in reads of 64 KiB, or cut right at or just
// before the big message's end, between messages that must not be lost.
TEST(FramingTest, LargeMessagesComeBackWholeAcrossBufferGrowth) {
  std::string big;
  for (int i = 0; big.size() < (5u << 20); ++i) big += "<e>" + std::to_string(i) + "</e>\r\n";
  for (Framing f : {Framing::kChunked, Framing::kEndOfMessage}) {
    const std::string head = EncodeFrame(f, "<before/>");
    const std::string upto =
        head + (f == Framing::kChunked ? EncodeChunked(big, 65536) : EncodeEndOfMessage(big));
    const std::string wire = upto + EncodeFrame(f, "<after/>");
    std::vector<size_t> reads;
    for (size_t at = 65536 - 7; at < wire.size(); at += 65536) reads.push_back(at);
    const std::vector<size_t> cuts[] = {{}, reads, {upto.size()}, {upto.size() - 3}};
    for (const auto& c : cuts) {
      FrameReader r(f, 16u << 20);
      auto got = ReadAll(r, wire, c);
      ASSERT_TRUE(got) << got.error().text();
      ASSERT_EQ(got->size(), 3u);
      EXPECT_EQ((*got)[0], "<before/>");
      EXPECT_TRUE((*got)[1] == big)
          << "framing " << static_cast<int>(f) << ", " << c.size() << " cuts";
      EXPECT_EQ((*got)[2], "<after/>");
      EXPECT_FALSE(r.HasPartial());
    }
  }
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

// A message over the bound is refused as soon as that is certain, however
// the stream is cut; one at the bound passes. The bound is 16 bytes here.
TEST(FramingTest, MessagesOverTheBoundAreRefusedEarly) {
  const std::string at_bound(16, 'x'), over(17, 'x');
  struct Case {
    const char* name;
    Framing framing;
    std::string wire;
    std::vector<std::string> messages;  // before the refusal, if any
    bool refused;
  };
  const Case cases[] = {
      {"eom at the bound",
       Framing::kEndOfMessage,
       EncodeEndOfMessage(at_bound) + EncodeEndOfMessage(at_bound),
       {at_bound, at_bound},
       false},
      {"eom over, mark present", Framing::kEndOfMessage, EncodeEndOfMessage(over), {}, true},
      // 16 bytes and the first five of the mark: not yet certain.
      {"eom at the bound, mark cut short", Framing::kEndOfMessage, at_bound + "]]>]]", {}, false},
      {"eom over, no mark", Framing::kEndOfMessage, over + "]]>]]", {}, true},
      {"eom second message over",
       Framing::kEndOfMessage,
       EncodeEndOfMessage("a") + over + std::string(64, 'y'),
       {"a"},
       true},
      {"chunked at the bound in chunks",
       Framing::kChunked,
       EncodeChunked(at_bound, 5) + EncodeChunked(at_bound),
       {at_bound, at_bound},
       false},
      {"chunked over in chunks", Framing::kChunked, EncodeChunked(over, 5), {}, true},
      // Refused on the header of the chunk that passes the bound, its data
      // never sent.
      {"chunked sum passes on a header", Framing::kChunked, "\n#10\n0123456789\n#7\n", {}, true},
      {"chunked one huge announced chunk", Framing::kChunked, "\n#4294967295\n", {}, true},
      {"chunked huge size, header unfinished", Framing::kChunked, "\n#17", {}, true},
      {"chunked second message over",
       Framing::kChunked,
       EncodeChunked("a") + "\n#99999\n",
       {"a"},
       true},
  };
  for (const auto& c : cases) {
    for (size_t cut = 0; cut <= c.wire.size(); ++cut) {
      FrameReader r(c.framing, 16);
      std::vector<std::string> got;
      std::optional<Error> err;
      const std::string_view wire(c.wire);
      for (std::string_view piece : {wire.substr(0, cut), wire.substr(cut)}) {
        r.Feed(piece);
        while (!err) {
          auto m = r.Next();
          if (!m) err = m.error();
          if (!m || !*m) break;
          got.push_back(**m);
        }
      }
      EXPECT_EQ(got, c.messages) << c.name << ", cut at " << cut;
      ASSERT_EQ(err.has_value(), c.refused) << c.name << ", cut at " << cut;
      EXPECT_EQ(r.too_large(), c.refused) << c.name;
      if (!err) continue;
      EXPECT_EQ(err->text(), "NETCONF message larger than 16 bytes") << c.name;
      auto again = r.Next();  // refused for good
      ASSERT_FALSE(again) << c.name;
      EXPECT_EQ(again.error().text(), err->text());
    }
  }
}

TEST(FramingTest, BoundRaisedAfterTheHelloAppliesToBytesAlreadyBuffered) {
  // A session reads the hello under a tight bound, then raises it; the
  // reply that came in the same read is held to the new bound only.
  const std::string reply(40, 'r');
  const std::string wire = EncodeEndOfMessage("<hello/>") + EncodeChunked(reply, 7);
  FrameReader r(Framing::kEndOfMessage, 8);
  r.Feed(wire);
  auto hello = r.Next();
  ASSERT_TRUE(hello && *hello);
  EXPECT_EQ(**hello, "<hello/>");
  r.SetFraming(Framing::kChunked);
  r.set_max_message(40);
  auto m = r.Next();
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_TRUE(*m);
  EXPECT_EQ(**m, reply);

  FrameReader tight(Framing::kEndOfMessage, 7);
  tight.Feed(wire);
  auto refused = tight.Next();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "NETCONF message larger than 7 bytes");
}

}  // namespace
}  // namespace qos
