// A NETCONF session (RFC 6241) over a byte-stream transport (RFC 6242).
//
// Open() sends our hello (base 1.0 and 1.1) and waits for the switch's; both
// travel end-of-message framed, and chunked framing follows when both sides
// announce base 1.1. A hello without a session id fails.
//
// A reader thread owns all reads: it splits the stream into messages and
// hands each rpc-reply to the call waiting for its message-id, the reply's
// data read on the way by the call's DataReader when it gave one. Calls may
// come from any thread; the manager above uses one at a time. Every exchange
// (the hello, each call, close-session) is bounded by the rpc timeout; a call
// that runs past it fails and closes the session, so a late reply can never
// be taken for a later call's. A closed or broken session fails every call.
//
// A session is bound to the context it was opened under (a firing's
// deadline). When that context ends the session is abandoned at once: the
// waiting call or hello fails with CallAbandoned, the transport is shut down
// as after an rpc time-out, and no later call or close-session is sent.
//
// What the switch sends is bounded: the hello by SessionLimits::max_hello
// bytes, every later message by max_message, XML nesting by kMaxXmlDepth. A
// message over its bound breaks the session like a broken stream: the reader
// stops, the transport is shut down and the waiting call (or the hello)
// fails with "NETCONF message larger than %d bytes" ("hello larger than %d
// bytes").
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "netconf/framing.h"
#include "netconf/transport.h"
#include "netconf/xml_scan.h"

namespace qos {

inline constexpr std::string_view kCapBase10 = "urn:ietf:params:netconf:base:1.0";
inline constexpr std::string_view kCapBase11 = "urn:ietf:params:netconf:base:1.1";

// One rpc-reply: the message as received and where its top-level elements
// (rpc-error, data, ok, ...) lie in it.
struct RpcReply {
  std::string text;
  std::vector<XmlChild> children;
};

// The reply's <data> element: its first element, rpc-error warnings aside.
// Fails when that is not data.
Result<const XmlChild*> DataChild(const RpcReply& reply);
// The raw bytes inside the reply's <data> element ("" for <data/>). Fails when
// the reply's first element (rpc-error warnings aside) is not data.
Result<std::string> DataContent(const RpcReply& reply);
// The same, reusing the reply's buffer instead of copying the content out.
Result<std::string> DataContent(RpcReply&& reply);
// Whether the reply holds <ok/>. Fails when the reply holds no element at all.
Result<bool> OkContent(const RpcReply& reply);
// The text of the reply's rpc-errors of severity "error", one
// "netconf error: %s %s: %s" line each as the error; success when there are
// none.
Result<void> RpcErrors(const RpcReply& reply);

// Largest messages accepted from the switch, in bytes (the defaults of
// NetconfOptions).
struct SessionLimits {
  std::size_t max_hello = std::size_t{1} << 20;
  std::size_t max_message = std::size_t{256} << 20;
};

class NetconfSession {
 public:
  // Takes the transport and runs the hello exchange within rpc_timeout, or
  // until ctx ends. On failure the transport is shut down and released
  // before returning.
  static Result<std::unique_ptr<NetconfSession>> Open(std::unique_ptr<Transport> transport,
                                                      std::chrono::milliseconds rpc_timeout,
                                                      SessionLimits limits = {},
                                                      const Context& ctx = Context::Background());
  // Stops the reader thread and releases the transport (no close-session).
  ~NetconfSession();
  NetconfSession(const NetconfSession&) = delete;
  NetconfSession& operator=(const NetconfSession&) = delete;

  // Sends `operation` (the XML of the element inside <rpc>) with the next
  // message-id and waits for its reply. rpc-errors of severity "error" fail
  // the call; warnings do not. With a reader, the content of the reply's
  // <data> goes through it on the reader thread as the reply is scanned
  // (xml_scan.h): the caller looks at what it read once the call returns.
  Result<RpcReply> Call(std::string_view operation, std::shared_ptr<DataReader> reader = nullptr);
  // The same exchange, but the reply comes back whatever rpc-errors it holds,
  // for a caller that reads them itself (a lock refusal names its holder).
  Result<RpcReply> Exchange(std::string_view operation,
                            std::shared_ptr<DataReader> reader = nullptr);

  // Sends close-session, waits for its reply, then shuts the transport down.
  // Later calls fail. Safe on a broken session (returns its error).
  Result<void> Close();

  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  const std::string& session_id() const { return session_id_; }
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  const std::vector<std::string>& server_capabilities() const { return server_caps_; }
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  Framing framing() const { return framing_; }
  // Why the session no longer works, or nullopt while it does.
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  std::optional<Error> broken() const;

 private:
  // Lets the context's callback, which may run on another thread at any
  // time, reach the session only while it exists.
  struct Binding {
    Mutex mu;
    NetconfSession* session GUARDED_BY(mu) = nullptr;
  };

  NetconfSession(std::unique_ptr<Transport> transport, std::chrono::milliseconds rpc_timeout,
                 SessionLimits limits, const Context& ctx);
  Result<void> Hello() EXCLUDES(write_mu_, mu_);
  // Ends the session because ctx_ ended; idempotent.
  void Abandon() EXCLUDES(mu_);
  void ReaderLoop();
  // Reads until the stream ends or breaks; returns why.
  Error ReadMessages();
  // Handles one complete message; an error when the session must stop.
  Result<void> HandleMessage(std::string message);
  struct Pending;
  // The call a reply with this message-id answers: the one waiting for it,
  // or for a reply without a usable id (a server's malformed-message error)
  // the oldest call still waiting; nullptr when none waits.
  Pending* Waiting(std::optional<uint64_t> id) REQUIRES(mu_);
  Result<void> HandleHello(const std::string& message);
  void Break(Error why) EXCLUDES(mu_);
  Result<void> Send(std::string_view message) EXCLUDES(write_mu_);

  std::unique_ptr<Transport> transport_;
  const std::chrono::milliseconds rpc_timeout_;
  const SessionLimits limits_;
  const Context ctx_;
  const std::shared_ptr<Binding> binding_ = std::make_shared<Binding>();
  uint64_t on_done_ = 0;  // ctx_'s callback, set once by Open
  std::thread reader_;
  Mutex write_mu_;  // one frame on the wire at a time

  // Set by the reader before it signals the hello; read-only afterwards.
  std::string session_id_;
  std::vector<std::string> server_caps_;
  Framing framing_ = Framing::kEndOfMessage;

  mutable Mutex mu_;
  std::condition_variable_any cv_;
  bool hello_seen_ GUARDED_BY(mu_) = false;
  std::optional<Error> hello_error_ GUARDED_BY(mu_);
  std::optional<Error> broken_ GUARDED_BY(mu_);
  std::optional<Error> abandoned_ GUARDED_BY(mu_);  // why ctx_'s end closed it
  uint64_t last_id_ GUARDED_BY(mu_) = 0;
  struct Pending {
    std::shared_ptr<DataReader> reader;  // the call's, or nullptr
    std::optional<RpcReply> reply;       // once it came
  };
  std::map<uint64_t, Pending> pending_ GUARDED_BY(mu_);  // by message-id
};

}  // namespace qos
