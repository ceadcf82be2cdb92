// NETCONF message framing over a byte stream, for both ends of a session.
//
// Two framings exist: end-of-message, where each message is followed by
// "]]>]]>", and chunked, where a message is a run of "\n#<len>\n<len bytes>"
// chunks closed by "\n##\n". Hellos always travel end-of-message framed; both
// sides switch to chunked after the hellos when both announced base 1.1.
//
// FrameReader is a byte-counted state machine: bytes arrive in any split
// (chunk headers and delimiters may be cut anywhere), each byte is examined a
// bounded number of times, and message bytes are returned untouched (no line
// ending or whitespace changes). Not thread-safe; one reader per direction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qos {

enum class Framing { kEndOfMessage, kChunked };

inline constexpr std::string_view kEndOfMessageMark = "]]>]]>";

// Frames one message for the wire. Chunked output splits the message into
// chunks of at most max_chunk bytes (0: one chunk). A chunked message must not
// be empty: the chunked grammar has no way to carry zero bytes.
std::string EncodeEndOfMessage(std::string_view message);
std::string EncodeChunked(std::string_view message, std::size_t max_chunk = 0);
std::string EncodeFrame(Framing framing, std::string_view message);

class FrameReader {
 public:
  explicit FrameReader(Framing framing = Framing::kEndOfMessage) : framing_(framing) {}

  // Appends received bytes. Cheap; parsing happens in Next().
  void Feed(std::string_view bytes);

  // The next complete message, std::nullopt when more bytes are needed, or an
  // error for a malformed chunk header or end marker. After an error the
  // reader stays failed and returns the same error.
  Result<std::optional<std::string>> Next();

  // Switches the framing for the bytes after the last message returned.
  // Bytes already fed but not yet consumed are parsed with the new framing,
  // so a switch right after the hello handles data that arrived with it.
  void SetFraming(Framing framing);
  Framing framing() const { return framing_; }

  // True when bytes of an unfinished message are buffered.
  bool HasPartial() const;

 private:
  enum class State { kLF, kHash, kSizeFirst, kSizeDigits, kData, kEndLF };

  Result<std::optional<std::string>> NextEndOfMessage();
  Result<std::optional<std::string>> NextChunked();
  void Compact();

  Framing framing_;
  std::string buf_;       // received bytes; buf_[pos_..] not yet consumed
  std::size_t pos_ = 0;
  std::size_t scan_ = 0;  // end-of-message: no mark starts before this offset
  // Chunked state.
  State state_ = State::kLF;
  bool chunk_seen_ = false;  // the current message has at least one chunk
  std::uint64_t size_ = 0;   // digits read so far, then bytes left in the chunk
  int digits_ = 0;
  std::string message_;      // chunk data of the current message
  std::optional<Error> failed_;
};

}  // namespace qos
