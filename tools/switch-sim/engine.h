// The NETCONF server side of one session, independent of the transport.
//
// Engine turns messages into replies (hello, get, get-config, edit-config,
// lock, unlock, close-session; commit, cancel-commit, discard-changes and
// validate where the switch offers them) against one Switch, with that
// switch's faults applied. An Engine is one session; End() (ServeSession
// calls it on every way out) releases the session's locks and may revert its
// confirmed commit. ServeSession runs an Engine over a Stream
// with the framing rules: hellos end-of-message framed, chunked afterwards when both sides
// announced base 1.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "switch-sim/floods.h"
#include "switch-sim/stream.h"
#include "switch-sim/switch.h"

namespace qos::switchsim {

// What to do with one incoming message.
struct Reply {
  std::string text;                    // the message to send; empty: none
  std::chrono::milliseconds delay{0};  // wait this long before sending
  bool hang = false;                   // send nothing, now or later
  bool drop = false;                   // send half of the framed text, then drop
  bool close = false;                  // end the session after sending
  WireSource wire;                     // when set: sent instead of text, as it comes
};

class Engine {
 public:
  explicit Engine(Switch& sw);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  uint32_t session_id() const { return session_id_; }
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  bool chunked() const { return chunked_; }

  // The server hello (faults for "hello" applied).
  Reply Hello();
  // Takes the client's hello; false when the session must end (not a hello,
  // no base capability in common, or a session-id sent by the client).
  bool AcceptClientHello(std::string_view message);
  // Handles one message after the hellos.
  Reply Handle(std::string_view message);
  // The session is over, however it ended.
  void End();

 private:
  // The operation's result appended to out (<data>...</data> or <ok/>).
  std::expected<void, RpcError> Serve(std::string_view op_name, pugi::xml_node op, bool empty_data,
                                      std::string& out);
  std::expected<Target, RpcError> TargetIn(pugi::xml_node holder) const;
  // What a change-running fault does once the rpc succeeded.
  void ChangeRunning(const std::vector<std::string>& configs);

  Switch& sw_;
  const uint32_t session_id_;
  bool chunked_ = false;
};

// Serves one session until close-session, the peer's end of the stream, a
// framing error, a drop fault, or ctx's end. The caller makes a blocked Read
// return when ctx ends (Stream::Shutdown).
void ServeSession(Switch& sw, Stream& stream, const Context& ctx);

}  // namespace qos::switchsim
