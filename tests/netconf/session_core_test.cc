// The NETCONF session against a scripted peer on a socket pair: hello and
// framing choice, message-id matching, rpc-error handling, time-outs and the
// way a broken session behaves.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "netconf/session.h"
#include "netconf/session_fakes.h"

namespace qos {
namespace {

using namespace std::chrono_literals;
using testing::FakePeer;
using testing::MessageId;

// Runs NetconfSession against a FakePeer whose own thread serves the other end of a socket pair.
// The usual path is to fill FakePeer::Options with a hello and an answer callback, open a session
// on the client end, make a call, and compare the result or exact error text. The peer records the
// client's hello as request 0, so the first call is request 1 and carries message-id 1. Answer
// callbacks run on the peer's thread; locals they capture by reference are declared before the
// peer, whose destructor joins that thread.
const std::string kBase10(kCapBase10);
const std::string kBase11(kCapBase11);

// Copies the request's message-id into the reply, since that is what the session matches on. The
// content is pasted in unescaped, so a case can inject arbitrary markup.
std::string Reply(const std::string& request, const std::string& content) {
  return "<rpc-reply xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\" message-id=\"" +
         MessageId(request) + "\">" + content + "</rpc-reply>";
}

// The capabilities in the hello and the chunked flag have to agree: the session picks its framing
// from the hello, while the peer switches by the flag alone. The callback holds its own copy of
// content because it outlives this call.
FakePeer::Options Answering(std::string content, bool chunked = true) {
  return {
      .hello = FakePeer::Hello(chunked ? std::vector{kBase10, kBase11} : std::vector{kBase10}, "7"),
      .chunked = chunked,
      .answer = [content](const std::string& req) { return Reply(req, content); }};
}

TEST(SessionTest, HelloPicksFramingAndMessageIdsCountFromOne) {
  for (bool chunked : {true, false}) {
    FakePeer peer(Answering("<ok/>", chunked));
    auto s = NetconfSession::Open(peer.ClientTransport(), 5s);
    // The streamed s.error() is evaluated only when the assertion fails, so it is not touched on a
    // session that opened.
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ((*s)->session_id(), "7");
    EXPECT_EQ((*s)->framing(), chunked ? Framing::kChunked : Framing::kEndOfMessage);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*s)->Call("<get/>")) << i;
    auto reqs = peer.requests();
    // Four requests are the client's hello plus three calls. This has to be an ASSERT, because the
    // checks below index up to reqs[3].
    ASSERT_EQ(reqs.size(), 4u);
    // Our hello offers both bases and no session id.
    EXPECT_NE(reqs[0].find("<capability>urn:ietf:params:netconf:base:1.0</capability>"),
              std::string::npos);
    EXPECT_NE(reqs[0].find("<capability>urn:ietf:params:netconf:base:1.1</capability>"),
              std::string::npos);
    EXPECT_EQ(reqs[0].find("session-id"), std::string::npos);
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(MessageId(reqs[i]), std::to_string(i));
      EXPECT_NE(reqs[i].find("<rpc xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\""),
                std::string::npos);
      // Pins that the operation is placed directly inside the rpc element, with no whitespace or
      // wrapper around it.
      EXPECT_NE(reqs[i].find("><get/></rpc>"), std::string::npos);
    }
  }
}

TEST(SessionTest, BadHellosFailAndEndTheConnection) {
  struct Case {
    std::string hello;
    const char* error;
  };
  // A session-id of blanks counts as missing, while 12a is present but refused as invalid. A
  // well-formed message with the wrong root gets its own wording that names the root, apart from
  // the malformed ones.
  const Case cases[] = {
      {FakePeer::Hello({kBase10, kBase11}, ""), "server hello has no session-id"},
      {FakePeer::Hello({kBase10}, "  "), "server hello has no session-id"},
      {FakePeer::Hello({kBase10}, "12a"), "server hello has an invalid session-id 12a"},
      {"<rpc-reply/>", "expected hello from the switch, got <rpc-reply>"},
      {"<hello><capabilities>", "malformed hello from the switch: Start-end tags mismatch"},
      // Broken hellos keep the wording they have always had.
      {"", "malformed hello from the switch: No document element found"},
      {"<!-- only -->", "malformed hello from the switch: No document element found"},
      {"<hello><session-id>1</session-id></hello><x>",
       "malformed hello from the switch: Start-end tags mismatch"},
      {"<hello><x></y></hello>", "malformed hello from the switch: Start-end tags mismatch"},
      {"<hello><1a/></hello>", "malformed hello from the switch: Could not determine tag type"},
      {"<hello><a/ ></hello>", "malformed hello from the switch: Error parsing start element tag"},
      {"<hello><a b></a></hello>",
       "malformed hello from the switch: Error parsing element attribute"},
      {"<hello><a b='1'c='2'/></hello>",
       "malformed hello from the switch: Error parsing element attribute"},
      {"<hello></hello x>", "malformed hello from the switch: Error parsing end element tag"},
      {"<hello><!-- x", "malformed hello from the switch: Error parsing comment"},
      {"<hello><![CDATA[x", "malformed hello from the switch: Error parsing CDATA section"},
      {"<hello><?pi x",
       "malformed hello from the switch: Error parsing document declaration/processing instruction"},
      {"<hello><x><!DOCTYPE y></x></hello>",
       "malformed hello from the switch: Error parsing document type declaration"},
  };
  for (const auto& c : cases) {
    FakePeer peer({.hello = c.hello});
    auto s = NetconfSession::Open(peer.ClientTransport(), 5s);
    ASSERT_FALSE(s) << c.hello;
    EXPECT_EQ(s.error().text(), c.error);
    // Nothing here calls Close, so the end of the connection has to come from the failed Open
    // itself. WaitEof polls 500 times at 10 ms, which gives it about five seconds.
    EXPECT_TRUE(peer.WaitEof()) << c.hello;
  }
}

TEST(SessionTest, HellosAreReadWhateverTheirMarkup) {
  struct Case {
    std::string hello;
    const char* id;
    // Expected capabilities in document order, trimmed and with known entities decoded.
    std::vector<std::string> caps;
  };
  // The first case shows that prefixes do not matter, even when x:capability is bound to a
  // different namespace than its parent. In the second, a&lt;b/&gt;-style children split the text
  // and the blank run between them is dropped, giving ac. In the next capability &#65; and &#x42;
  // become A and B, the unknown &bogus; stays as written, and &#0; ends the text, so the z is
  // lost.
  const Case cases[] = {
      {"<?xml version=\"1.0\"?>\n<!DOCTYPE hello>\n<!-- c --><nc:hello xmlns:nc=\"urn:x\">\r\n <nc:capabilities>\n"
       "  <nc:capability> urn:a &amp; b </nc:capability>\n  <x:capability xmlns:x='u'><![CDATA[ urn:c ]]></x:capability>"
       "<other/>\n </nc:capabilities><nc:session-id>\n 12 <!-- x --> </nc:session-id></nc:hello>\n",
       "12",
       {"urn:a & b", "urn:c"}},
      // Text and elements around the root are let be; the first capabilities
      // and session-id count; a capability's text skips its children's.
      {"junk<hello><session-id>3</session-id><capabilities><capability>a<b/>  <b/>c</capability>"
       "<capability>&#65;&#x42;&bogus;&#0;z</capability></capabilities><session-id>4</session-id>"
       "<capabilities><capability>second</capability></capabilities></hello>trailing<x/>",
       "3",
       {"ac", "AB&bogus;"}},
  };
  for (const auto& c : cases) {
    FakePeer peer({.hello = c.hello});
    auto s = NetconfSession::Open(peer.ClientTransport(), 5s);
    ASSERT_TRUE(s) << c.hello << ": " << s.error().text();
    EXPECT_EQ((*s)->session_id(), c.id);
    EXPECT_EQ((*s)->server_capabilities(), c.caps);
  }
}

TEST(SessionTest, SilentPeerFailsTheHelloAfterTheTimeout) {
  // The peer end of the socket pair never writes.
  int sv[2];
  // A bare socket pair stands in for FakePeer, which would send a hello as soon as it was built.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // FdTransport takes over sv[0] and closes it, so only sv[1] is left for the test to close.
  auto s = NetconfSession::Open(std::make_unique<testing::FdTransport>(sv[0]), 200ms);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "no hello from the switch within 200ms");
  // The peer end stays open until Open has returned. Closing it sooner would give the session an
  // end of stream instead of silence, and the time-out would not be what is tested.
  close(sv[1]);
}

TEST(SessionTest, RepliesReachTheirOwnCallsWhateverTheOrder) {
  // The peer holds the first request's reply until the second has arrived,
  // then answers the second first.
  std::mutex mu;
  // Empty means that no request has arrived yet; afterwards it holds the reply to the first one.
  std::string held;
  FakePeer::Options o = Answering("");
  // Declared ahead of the peer but filled in after it, because the callback needs a way to send
  // and the peer needs the callback to be built. It has to be set before the first call goes out.
  std::function<void(const std::string&)> send;
  o.answer = [&](const std::string& req) -> std::optional<std::string> {
    std::lock_guard lk(mu);
    std::string own = Reply(req, "<data><id>" + MessageId(req) + "</id></data>");
    if (held.empty()) {
      held = own;
      return std::nullopt;
    }
    // Sends reply 2 directly, then returns reply 1 for the peer to send, so the replies cross the
    // wire in the order 2, 1.
    send(own);
    return held;
  };
  FakePeer peer(o);
  send = [&](const std::string& m) { peer.SendMessage(m); };
  auto s = NetconfSession::Open(peer.ClientTransport(), 5s);
  ASSERT_TRUE(s);
  // The first call blocks until its reply comes, so it needs a thread of its own. The loop below
  // waits for two recorded requests, the hello and this call, which guarantees that it got
  // message-id 1 before the second call starts.
  auto first = std::async(std::launch::async, [&] { return (*s)->Call("<get/>"); });
  while (peer.requests().size() < 2) std::this_thread::sleep_for(1ms);
  auto second = (*s)->Call("<get/>");
  auto r1 = first.get();
  ASSERT_TRUE(r1 && second);
  // Each reply carries the id of its own request, so swapped replies would show up here as swapped
  // values.
  EXPECT_EQ(DataContent(*r1).value(), "<id>1</id>");
  EXPECT_EQ(DataContent(*second).value(), "<id>2</id>");
}

TEST(SessionTest, RpcErrorsOfSeverityErrorFailTheCall) {
  auto err = [](const char* sev, const char* type, const char* tag, const char* msg) {
    std::string e = "<rpc-error><error-type>" + std::string(type) + "</error-type><error-tag>" +
                    tag + "</error-tag>";
    // An empty severity leaves the element out altogether, which is how a case tests an rpc-error
    // without one.
    if (*sev) e += "<error-severity>" + std::string(sev) + "</error-severity>";
    return e + "<error-message xml:lang=\"en\">" + msg + "</error-message></rpc-error>";
  };
  struct Case {
    std::string content;
    const char* error;  // nullptr: the call succeeds
  };
  // A missing error-severity counts as an error, which is also why the last two cases fail the
  // call. Warnings are left out of the text, so error, warning, error gives two lines joined by a
  // newline. CDATA is not decoded, so c&amp;amp; inside it stays as it is, and &#0; again cuts off
  // what follows. The message within error-info is skipped for m1, the first one directly under
  // rpc-error.
  const Case cases[] = {
      {err("error", "application", "invalid-value", "bad cir"),
       "netconf error: application invalid-value: bad cir"},
      {err("warning", "application", "operation-failed", "only a warning") + "<ok/>", nullptr},
      {err("error", "rpc", "missing-element", "a") + err("warning", "protocol", "x", "w") +
           err("error", "application", "lock-denied", "b"),
       "netconf error: rpc missing-element: a\nnetconf error: application lock-denied: b"},
      {err("", "protocol", "malformed-message", "no severity"),
       "netconf error: protocol malformed-message: no severity"},
      {"<nc:rpc-error xmlns:nc=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><nc:error-type> rpc </nc:error-type>"
       "<nc:error-tag>t</nc:error-tag><nc:error-severity>error</nc:error-severity>"
       "<nc:error-message>m</nc:error-message></nc:rpc-error>",
       "netconf error: rpc t: m"},
      // Fields are the element's own text, trimmed, entities decoded where
      // known; the first of each name counts, nested ones are not fields.
      {"<rpc-error><error-type>rpc</error-type><error-tag>t</error-tag><error-message>a &lt;b&gt; &nbsp; "
       "<![CDATA[c&amp;]]> &#0;x</error-message></rpc-error>",
       "netconf error: rpc t: a <b> &nbsp; c&amp;"},
      {"<rpc-error><!-- c --><error-type>\r\n protocol \r\n</error-type><error-info><error-message>inner"
       "</error-message></error-info><error-tag>x<b/>  <b/>y</error-tag><error-message>m1</error-message>"
       "<error-message>m2</error-message></rpc-error>",
       "netconf error: protocol xy: m1"},
  };
  for (const auto& c : cases) {
    FakePeer peer(Answering(c.content));
    auto s = NetconfSession::Open(peer.ClientTransport(), 5s);
    ASSERT_TRUE(s);
    auto r = (*s)->Call("<get/>");
    if (c.error) {
      ASSERT_FALSE(r) << c.content;
      EXPECT_EQ(r.error().text(), c.error);
      // An rpc-error leaves the session usable.
      EXPECT_FALSE((*s)->broken());
    } else {
      ASSERT_TRUE(r) << r.error().text();
    }
  }
}

TEST(SessionTest, CallPastTheTimeoutFailsAndClosesTheSession) {
  FakePeer peer({.hello = FakePeer::Hello({kBase10, kBase11}, "1")});  // never answers
  // The time-out given to Open also bounds the later calls. The hello is sent at once, so 300 ms
  // is only used up by the call below.
  auto s = NetconfSession::Open(peer.ClientTransport(), 300ms);
  ASSERT_TRUE(s);
  auto r = (*s)->Call("<get/>");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no reply to message-id 1 within 300ms");
  // The time-out alone ends the connection, before any Close.
  EXPECT_TRUE(peer.WaitEof());
  // The late reply is never read, and no later call goes out.
  peer.SendMessage("<rpc-reply message-id=\"1\"><data/></rpc-reply>");
  // A later call fails with the original cause behind a prefix, so the first time-out stays
  // visible.
  auto later = (*s)->Call("<get/>");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(),
            "netconf session closed after a call timed out: no reply to message-id 1 within 300ms");
  EXPECT_EQ(peer.requests().size(), 2u);
  // Close reports failure on a session that has already broken.
  EXPECT_FALSE((*s)->Close());
}

TEST(SessionTest, BrokenStreamsFailThePendingCallAndEveryLaterOne) {
  struct Case {
    std::string reply;  // raw bytes the peer sends instead of an answer; "" closes
    const char* error;
  };
  // The second case is correctly framed but holds unfinished XML. Its text is 32 bytes long, 26
  // for the rpc-reply tag and 6 for the data tag, so the error points at its end. The third breaks
  // the framing itself, since a chunk size cannot start with z.
  const Case cases[] = {
      {"", "netconf session closed by the switch"},
      {EncodeChunked("<rpc-reply message-id=\"1\"><data>"),
       "malformed netconf message from the switch: XML syntax error at byte 32: element <data> is not closed"},
      {"\n#zz\n", "netconf framing error: chunked framing: bad chunk size start z"},
  };
  for (const auto& c : cases) {
    FakePeer::Options o{.hello = FakePeer::Hello({kBase10, kBase11}, "1")};
    // The callback captures this pointer by reference, so setting it after the peer is built is
    // enough. No request reaches the callback before the first Call.
    FakePeer* self = nullptr;
    o.answer = [&](const std::string&) -> std::optional<std::string> {
      if (c.reply.empty()) {
        self->CloseConnection();
      } else {
        // Raw sending skips the peer's framing, which is why the XML case above is already
        // encoded.
        self->SendRaw(c.reply);
      }
      return std::nullopt;
    };
    FakePeer peer(o);
    self = &peer;
    auto s = NetconfSession::Open(peer.ClientTransport(), 5s);
    ASSERT_TRUE(s);
    auto r = (*s)->Call("<get/>");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    auto later = (*s)->Call("<get/>");
    ASSERT_FALSE(later);
    // Unlike after a time-out, the later call repeats the first error word for word.
    EXPECT_EQ(later.error().text(), c.error);
  }
}

// A hello or a reply over its bound fails the hello or the waiting call and
// every later one, and the session lets go of the connection at once.
TEST(SessionTest, MessagesOverTheBoundsBreakTheSession) {
  const SessionLimits limits{.max_hello = 1024, .max_message = 4096};
  // A hello of exactly `size` bytes.
  auto hello_of = [](size_t size, bool chunked) {
    std::string h = FakePeer::Hello({kBase10, chunked ? kBase11 : kBase10, ""}, "1");
    return h.insert(h.find("</capability></capabilities>"), std::string(size - h.size(), 'c'));
  };
  // A reply to req of exactly `size` bytes.
  auto reply_of = [](const std::string& req, size_t size) {
    std::string r = Reply(req, "<data></data>");
    return r.insert(r.find("</data>"), std::string(size - r.size(), 'd'));
  };
  struct Case {
    size_t hello_size;
    size_t reply_size;
    bool chunked;
    const char* error;  // nullptr: the call succeeds
  };
  // Sizes sit on the bound and one byte past it. They count message text without framing bytes, so
  // 4096 passes in either framing. A reply_size of 0 marks the case that must fail in Open.
  const Case cases[] = {
      {1024, 4096, true, nullptr},
      {1024, 4096, false, nullptr},
      {1025, 0, true, "hello larger than 1024 bytes"},
      {1024, 4097, true, "NETCONF message larger than 4096 bytes"},
      {1024, 4097, false, "NETCONF message larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    FakePeer peer({.hello = hello_of(c.hello_size, c.chunked),
                   .chunked = c.chunked,
                   .answer = [&](const std::string& req) { return reply_of(req, c.reply_size); }});
    auto s = NetconfSession::Open(peer.ClientTransport(), 5s, limits);
    if (c.reply_size == 0) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.error);
      EXPECT_TRUE(peer.WaitEof());
      continue;
    }
    ASSERT_TRUE(s) << s.error().text();
    auto r = (*s)->Call("<get/>");
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().text();
      // The reply keeps the complete message text, not just what is inside data.
      EXPECT_EQ(r->text.size(), c.reply_size);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_TRUE(peer.WaitEof()) << "the connection is let go before any close";
    auto later = (*s)->Call("<get/>");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().text(), c.error);
    EXPECT_EQ(peer.requests().size(), 2u);
  }
}

TEST(SessionTest, UnknownAndUnsolicitedMessagesAreIgnored) {
  FakePeer::Options o = Answering("<data><v>1</v></data>");
  FakePeer* self = nullptr;
  // Copies the original callback before it is replaced below, so the wrapper can still produce the
  // proper reply.
  auto base = o.answer;
  o.answer = [&](const std::string& req) {
    // Both stray messages go out ahead of the real reply and from the same thread, so the session
    // must read past them. One has no message-id, the other an id that was not issued.
    self->SendMessage("<notification><eventTime>now</eventTime></notification>");
    self->SendMessage("<rpc-reply message-id=\"99\"><data><v>wrong</v></data></rpc-reply>");
    return base(req);
  };
  FakePeer peer(o);
  self = &peer;
  auto s = NetconfSession::Open(peer.ClientTransport(), 5s);
  ASSERT_TRUE(s);
  auto r = (*s)->Call("<get/>");
  ASSERT_TRUE(r);
  // Handing the next message to the only waiting call would give wrong here.
  EXPECT_EQ(DataContent(*r).value(), "<v>1</v>");
}

TEST(SessionTest, CloseSendsCloseSessionAndEndsTheConnection) {
  FakePeer peer(Answering("<ok/>"));
  auto s = NetconfSession::Open(peer.ClientTransport(), 5s);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Close());
  EXPECT_TRUE(peer.WaitEof());
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The close-session request is an ordinary rpc and takes the next message-id, here 1 because no
  // call came before it.
  EXPECT_NE(reqs[1].find("message-id=\"1\"><close-session/></rpc>"), std::string::npos);
  auto later = (*s)->Call("<get/>");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), "netconf session is closed");
}

TEST(SessionTest, DataContentIsTheRawTextInsideData) {
  struct Case {
    std::string content;
    std::optional<std::string> data;  // nullopt: an error is expected
    const char* error = "";
  };
  // Puts a closing data tag in an attribute value, CDATA, a comment and a processing instruction,
  // plus a real nested data element. A search for the first closing tag would cut the content
  // short. The line endings and the entity must come back undecoded.
  const std::string inner =
      "\r\n  <top xmlns=\"urn:x\" a=\"1>2\" b='</data>'>a&amp;b<![CDATA[</data><x>]]><!-- </data> -->"
      "<?pi </data>?><empty/><n><data>nested</data></n></top>\n";
  // Blank content is returned as it is, not trimmed. Elements before or after data are passed
  // over, but without any data the error names the element found, or says there is none.
  const Case cases[] = {
      {"<data>" + inner + "</data>", inner},
      {"<data/>", ""},
      {"<data></data>", ""},
      {"<data>  \n</data>", "  \n"},
      {"<nc:data xmlns:nc=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><a/></nc:data>", "<a/>"},
      {"<rpc-error><error-severity>warning</error-severity></rpc-error><data><a/></data>", "<a/>"},
      {"<data><a/></data><extra/>", "<a/>"},
      {"<ok/>", std::nullopt, "rpc-reply holds <ok> where data was expected"},
      {"", std::nullopt, "rpc-reply holds no data element"},
      {"  ", std::nullopt, "rpc-reply holds no data element"},
  };
  for (const auto& c : cases) {
    FakePeer peer(Answering(c.content));
    auto s = NetconfSession::Open(peer.ClientTransport(), 5s);
    ASSERT_TRUE(s);
    auto r = (*s)->Call("<get/>");
    // The call itself succeeds even without data; only DataContent reports that.
    ASSERT_TRUE(r) << r.error().text();
    // The copying form and the one that takes the reply's buffer agree.
    for (auto d : {DataContent(*r), DataContent(RpcReply(*r))}) {
      if (c.data) {
        ASSERT_TRUE(d) << c.content << ": " << d.error().text();
        EXPECT_EQ(*d, *c.data);
      } else {
        ASSERT_FALSE(d) << c.content;
        EXPECT_EQ(d.error().text(), c.error);
      }
    }
  }
}

TEST(SessionTest, OkContentNeedsAnElement) {
  struct Case {
    std::string content;
    std::optional<bool> ok;
  };
  // Three outcomes: true for ok under any prefix or namespace, false for another element, and an
  // error for empty content. The last pair's empty braces mean nullopt, which is not the same as
  // an expected false.
  const Case cases[] = {
      {"<ok/>", true}, {"<nc:ok xmlns:nc=\"urn:x\"/>", true}, {"<data/>", false}, {"", {}}};
  for (const auto& c : cases) {
    FakePeer peer(Answering(c.content));
    auto s = NetconfSession::Open(peer.ClientTransport(), 5s);
    ASSERT_TRUE(s);
    auto r = (*s)->Call("<edit-config/>");
    ASSERT_TRUE(r);
    auto ok = OkContent(*r);
    // Tests whether a value is expected at all; the value itself may be false and is compared
    // below.
    if (c.ok) {
      ASSERT_TRUE(ok) << c.content;
      EXPECT_EQ(*ok, *c.ok);
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().text(), "rpc-reply holds no element");
    }
  }
}

}  // namespace
}  // namespace qos
