#include "netconf/framing.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "base/strf.h"

namespace qos {

namespace {
// RFC 6242 bounds a chunk at 4294967295 bytes: ten digits at most.
constexpr std::uint64_t kMaxChunk = 4294967295ULL;
constexpr int kMaxDigits = 10;
constexpr std::uint64_t kMaxReserve = 64u << 20;
// Message buffers from this size on are advised for huge pages.
constexpr std::size_t kHugeFrom = 4u << 20;
// Such a buffer is at least this large, past the largest size from which
// glibc's malloc still serves requests from its heap (32 MiB): it is always a
// mapping of its own, returned whole on free, so the advice never outlives it
// on heap pages that later hold other data.
constexpr std::size_t kHugeCapacity = 36u << 20;
// The address space a large message's buffer takes at once, when its bound
// allows that much: the message then never moves, and no page is copied or
// touched a second time as it grows.
constexpr std::size_t kMapAhead = 256u << 20;

std::string Printable(char c) {
  if (c >= 0x20 && c < 0x7f) return std::string(1, c);
  char hex[8];
  std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
  return hex;
}
// Makes room for `more` bytes after the message's end, for a message of at
// most `bound` bytes. The capacity at least doubles, as std::string's own
// growth does. A large buffer is taken fresh and advised for huge pages
// before anything is written to it: a reply of a hundred megabytes otherwise
// costs tens of thousands of page faults on first touch, more time than
// reading its bytes. It takes as much address space as the bound allows (up
// to kMapAhead) at once: doubling would copy the message into fresh pages
// each time, touching about twice its size. Only the pages written become
// resident, so the larger capacity costs address space, not memory.
void MakeRoom(std::string& message, std::size_t more, std::size_t bound) {
  if (message.capacity() - message.size() >= more) return;
  const std::size_t want = std::max(message.size() + more, message.capacity() * 2);
  if (want < kHugeFrom) {
    message.reserve(want);
    return;
  }
  std::string next;
  next.reserve(std::max({want, kHugeCapacity, std::min(bound, kMapAhead)}));
  // The advice covers the whole pages inside the buffer: offsets from its start,
  // so the pointer arithmetic stays on the buffer's own pointer.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(next.data());
  const std::uintptr_t lead = ((base + page - 1) & ~(page - 1)) - base;
  const std::uintptr_t tail = ((base + next.capacity()) & ~(page - 1)) - base;
  if (tail > lead) madvise(next.data() + lead, tail - lead, MADV_HUGEPAGE);
  next.append(message);
  message.swap(next);
}

}  // namespace

std::string EncodeEndOfMessage(std::string_view message) {
  std::string out;
  out.reserve(message.size() + kEndOfMessageMark.size());
  out.append(message);
  out.append(kEndOfMessageMark);
  return out;
}

std::string EncodeChunked(std::string_view message, std::size_t max_chunk) {
  if (max_chunk == 0 || max_chunk > kMaxChunk) max_chunk = kMaxChunk;
  std::string out;
  out.reserve(message.size() + 32);
  for (std::size_t off = 0; off < message.size(); off += max_chunk) {
    std::size_t n = std::min(max_chunk, message.size() - off);
    out += "\n#";
    out += std::to_string(n);
    out += '\n';
    out.append(message.substr(off, n));
  }
  out += "\n##\n";
  return out;
}

std::string EncodeFrame(Framing framing, std::string_view message) {
  return framing == Framing::kChunked ? EncodeChunked(message) : EncodeEndOfMessage(message);
}

void FrameReader::Feed(std::string_view bytes) {
  Compact();
  // Inside a chunk with nothing else pending, its bytes go straight to the
  // message instead of through buf_.
  if (framing_ == Framing::kChunked && state_ == State::kData && pos_ == buf_.size() && !failed_) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size_, bytes.size()));
    message_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    size_ -= n;
    if (size_ == 0) state_ = State::kLf;
  }
  // An end-of-message framed message collects here whole.
  MakeRoom(buf_, bytes.size(), max_message_);
  buf_.append(bytes);
}

// Drops consumed bytes once they are the larger part of the buffer, so each
// byte is moved a bounded number of times overall.
void FrameReader::Compact() {
  if (pos_ == 0) return;
  if (pos_ == buf_.size()) {
    buf_.clear();
  } else if (pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
  } else {
    return;
  }
  scan_ -= std::min(scan_, pos_);
  pos_ = 0;
}

void FrameReader::SetFraming(Framing framing) {
  framing_ = framing;
  scan_ = pos_;
  state_ = State::kLf;
  chunk_seen_ = false;
  size_ = 0;
  digits_ = 0;
  message_.clear();
}

Error FrameReader::TooLarge() {
  too_large_ = true;
  return MakeError("NETCONF message larger than %d bytes",
                   static_cast<std::uint64_t>(max_message_));
}

bool FrameReader::HasPartial() const {
  return pos_ < buf_.size() || !message_.empty() || state_ != State::kLf;
}

Result<std::optional<std::string>> FrameReader::Next() {
  if (failed_) return Fail(*failed_);
  auto r = framing_ == Framing::kChunked ? NextChunked() : NextEndOfMessage();
  if (!r) failed_ = r.error();
  return r;
}

Result<std::optional<std::string>> FrameReader::NextEndOfMessage() {
  std::string_view view(buf_);
  std::size_t from = std::max(scan_, pos_);
  std::size_t at = view.find(kEndOfMessageMark, from);
  if (at == std::string_view::npos) {
    // A mark may straddle the next read: keep its possible prefix unscanned.
    std::size_t keep = kEndOfMessageMark.size() - 1;
    scan_ = std::max(pos_, buf_.size() > keep ? buf_.size() - keep : 0);
    // Everything before that prefix is message for certain.
    if (scan_ - pos_ > max_message_) return Fail(TooLarge());
    return std::nullopt;
  }
  if (at - pos_ > max_message_) return Fail(TooLarge());
  std::string msg;
  if (at + kEndOfMessageMark.size() == buf_.size() && at - pos_ >= kHugeFrom) {
    // A large message that ends the buffer: hand the buffer itself on.
    msg = std::move(buf_);
    msg.resize(at);
    msg.erase(0, pos_);
    buf_.clear();
    pos_ = scan_ = 0;
    return msg;
  }
  msg.assign(view.substr(pos_, at - pos_));
  pos_ = at + kEndOfMessageMark.size();
  scan_ = pos_;
  return msg;
}

// Whether the chunk being announced still fits the message bound, with the
// chunks of the message before it.
bool FrameReader::Fits() const {
  return message_.size() <= max_message_ && size_ <= max_message_ - message_.size();
}

Result<std::optional<std::string>> FrameReader::NextChunked() {
  while (pos_ < buf_.size()) {
    if (state_ == State::kData) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size_, buf_.size() - pos_));
      message_.append(buf_, pos_, n);
      pos_ += n;
      size_ -= n;
      if (size_ == 0) state_ = State::kLf;
      continue;
    }
    char c = buf_[pos_++];
    switch (state_) {
      case State::kLf:
        if (c != '\n')
          return Fail(MakeError("chunked framing: expected newline, got %s", Printable(c)));
        state_ = State::kHash;
        break;
      case State::kHash:
        if (c != '#') return Fail(MakeError("chunked framing: expected '#', got %s", Printable(c)));
        state_ = State::kSizeFirst;
        break;
      case State::kSizeFirst:
        if (c == '#') {
          if (!chunk_seen_) return Fail(Error("chunked framing: end of chunks before any chunk"));
          state_ = State::kEndLF;
        } else if (c >= '1' && c <= '9') {
          size_ = static_cast<std::uint64_t>(c - '0');
          digits_ = 1;
          state_ = State::kSizeDigits;
          if (!Fits()) return Fail(TooLarge());
        } else {
          return Fail(MakeError("chunked framing: bad chunk size start %s", Printable(c)));
        }
        break;
      case State::kSizeDigits:
        if (c == '\n') {
          chunk_seen_ = true;
          state_ = State::kData;
          // Room for the announced chunk at once (it fits the bound, and at
          // most kMaxReserve since the peer picks the number); the buffer
          // still grows geometrically.
          MakeRoom(message_, static_cast<std::size_t>(std::min(size_, kMaxReserve)), max_message_);
        } else if (c >= '0' && c <= '9') {
          size_ = size_ * 10 + static_cast<std::uint64_t>(c - '0');
          if (++digits_ > kMaxDigits || size_ > kMaxChunk)
            return Fail(Error("chunked framing: chunk size too large"));
          // Digits only make the size larger: refuse before the header ends.
          if (!Fits()) return Fail(TooLarge());
        } else {
          return Fail(MakeError("chunked framing: bad chunk size character %s", Printable(c)));
        }
        break;
      case State::kEndLF: {
        if (c != '\n')
          return Fail(
              MakeError("chunked framing: expected newline after ##, got %s", Printable(c)));
        state_ = State::kLf;
        chunk_seen_ = false;
        std::string msg = std::move(message_);
        message_.clear();
        return msg;
      }
      case State::kData:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace qos
