// The byte stream a NETCONF session runs over: an SSH channel in production,
// a socket pair or an in-memory peer in tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace qos {

class Transport {
 public:
  virtual ~Transport() = default;

  // Reads what is available, blocking until at least one byte arrives.
  // Returns the byte count, 0 when the peer ended the stream, or an error
  // (also after Shutdown). Called by one thread only: the session's reader.
  virtual Result<std::size_t> Read(char* buf, std::size_t cap) = 0;

  // Writes all bytes. Callers serialise writes; a write may run while the
  // reader thread is blocked in Read.
  virtual Result<void> Write(std::string_view bytes) = 0;

  // Makes a blocked Read return promptly and later Reads and Writes fail.
  // Safe from any thread, idempotent. Resources are released by the
  // destructor, which runs after the reader thread has stopped.
  virtual void Shutdown() = 0;
};

// "10s" for whole seconds, "250ms" otherwise: how time-out errors show a bound.
inline std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

inline constexpr const char* kDeadlinePassed =
    "NETCONF call abandoned: the firing's deadline passed";
inline constexpr const char* kAgentStopping = "NETCONF call abandoned: the agent is stopping";

// Why a dial, hello or call was cut short by the context it runs under: the
// caller's deadline passed, or the caller was cancelled (the agent stops).
inline Error CallAbandoned(const Context& ctx) {
  return Error(ctx.deadline_exceeded() ? kDeadlinePassed : kAgentStopping);
}

// Whether e is, or wraps, CallAbandoned's error. Such a failure is the
// caller's own doing, already told where its context ended, so it is not
// logged or alerted as the switch's.
inline bool IsCallAbandoned(const Error& e) {
  return e.HasInChain(kDeadlinePassed) || e.HasInChain(kAgentStopping);
}

}  // namespace qos
