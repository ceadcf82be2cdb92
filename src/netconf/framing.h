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
//
// A message larger than the reader's bound is refused as soon as that is
// certain, before it is buffered whole: end-of-message framing once more
// bytes than the bound are buffered without the end mark, chunked framing
// once the announced chunk sizes of one message add up past it (a single
// oversized chunk is refused on its header, nothing reserved for it).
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
  static constexpr std::size_t kUnbounded = SIZE_MAX;

  explicit FrameReader(Framing framing = Framing::kEndOfMessage,
                       std::size_t max_message = kUnbounded)
      : framing_(framing), max_message_(max_message) {}

  // Appends received bytes. Cheap; parsing happens in Next().
  void Feed(std::string_view bytes);

  // The next complete message, std::nullopt when more bytes are needed, or an
  // error for a malformed chunk header or end marker, or for a message over
  // the bound ("NETCONF message larger than %d bytes"). After an error the
  // reader stays failed and returns the same error.
  Result<std::optional<std::string>> Next();

  // Switches the framing for the bytes after the last message returned.
  // Bytes already fed but not yet consumed are parsed with the new framing,
  // so a switch right after the hello handles data that arrived with it.
  void SetFraming(Framing framing);
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  Framing framing() const { return framing_; }

  // The largest message accepted from now on, the one in progress included
  // (a session bounds its hello tighter than the replies after it).
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  void set_max_message(std::size_t bytes) { max_message_ = bytes; }
  // True when the reader failed on a message over its bound.
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  bool too_large() const { return too_large_; }

  // True when bytes of an unfinished message are buffered.
  bool HasPartial() const;

 private:
  enum class State { kLf, kHash, kSizeFirst, kSizeDigits, kData, kEndLF };

  Result<std::optional<std::string>> NextEndOfMessage();
  Result<std::optional<std::string>> NextChunked();
  void Compact();
  Error TooLarge();
  bool Fits() const;

  Framing framing_;
  std::size_t max_message_;
  bool too_large_ = false;
  std::string buf_;  // received bytes; buf_[pos_..] not yet consumed
  std::size_t pos_ = 0;
  std::size_t scan_ = 0;  // end-of-message: no mark starts before this offset
  // Chunked state.
  State state_ = State::kLf;
  bool chunk_seen_ = false;  // the current message has at least one chunk
  std::uint64_t size_ = 0;   // digits read so far, then bytes left in the chunk
  int digits_ = 0;
  std::string message_;  // chunk data of the current message
  std::optional<Error> failed_;
};

}  // namespace qos
