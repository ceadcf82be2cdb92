// NETCONF framing reader: the same bytes must give the same messages and the
// same final error however the stream is cut into reads, and every message
// framed by our own encoders must come back unchanged. A reader with a
// message bound gives the same messages up to the first one over it, and
// refuses that one, whatever the cuts.
//
// Input: byte 0 picks the framing (bit 0: chunked), whether the reader moves
// to chunked framing after the first message as a session does after the
// hellos (bit 1), and the chunk size for the round trip and, times 8, the
// message bound (bits 2..7); the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netconf/framing.h"

namespace {

struct Outcome {
  std::vector<std::string> messages;
  std::optional<std::string> error;
  bool operator==(const Outcome&) const = default;
};

struct Mode {
  qos::Framing framing;
  bool switch_after_first;
  size_t max_message = qos::FrameReader::kUnbounded;
};

// Drains every complete message; false once the reader has failed.
bool Drain(qos::FrameReader& r, const Mode& mode, Outcome& out) {
  for (;;) {
    auto next = r.Next();
    if (!next) {
      out.error = next.error().text();
      return false;
    }
    if (!*next) return true;
    out.messages.push_back(std::move(**next));
    if (mode.switch_after_first && out.messages.size() == 1) r.SetFraming(qos::Framing::kChunked);
  }
}

// Feeds the stream in pieces ending at the given cut offsets.
Outcome FeedCut(std::string_view stream, const Mode& mode, const std::vector<size_t>& cuts) {
  qos::FrameReader r(mode.framing, mode.max_message);
  Outcome out;
  size_t from = 0;
  for (size_t cut : cuts) {
    r.Feed(stream.substr(from, cut - from));
    from = cut;
    if (!Drain(r, mode, out)) return out;
  }
  r.Feed(stream.substr(from));
  Drain(r, mode, out);
  return out;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "frame_reader_fuzz: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const Mode mode{(flags & 1) ? qos::Framing::kChunked : qos::Framing::kEndOfMessage,
                  (flags & 2) != 0};
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Outcome whole = FeedCut(stream, mode, {});
  // A byte at a time (a cut at every position at once), and single cuts at
  // 16 spread positions. Each reader may reserve up to 64 MiB for an
  // announced chunk, which costs under AddressSanitizer: keep the count low.
  const size_t step = std::max<size_t>(1, stream.size() / 16);
  for (size_t cut = 0; cut <= stream.size(); cut += step)
    Check(FeedCut(stream, mode, {cut}) == whole, "a single cut changed the outcome");
  std::vector<size_t> every;
  for (size_t i = 1; i < stream.size(); ++i) every.push_back(i);
  Check(FeedCut(stream, mode, every) == whole, "byte-at-a-time reads changed the outcome");

  // The same stream under a bound: the unbounded reader's messages until the
  // first one over the bound, then the refusal (or the unbounded outcome when
  // nothing is over the bound for certain).
  Mode bounded = mode;
  bounded.max_message = static_cast<size_t>(flags >> 2) * 8;
  const Outcome held = FeedCut(stream, bounded, {});
  const std::string refusal =
      "NETCONF message larger than " + std::to_string(bounded.max_message) + " bytes";
  Check(held.messages.size() <= whole.messages.size() &&
            std::equal(held.messages.begin(), held.messages.end(), whole.messages.begin()),
        "a bound changed the messages before it");
  for (const std::string& m : held.messages)
    Check(m.size() <= bounded.max_message, "a message over the bound passed");
  if (held.error == refusal) {
    Check(held.messages.size() == whole.messages.size() ||
              whole.messages[held.messages.size()].size() > bounded.max_message,
          "a message within the bound was refused");
  } else {
    Check(held == whole, "a bound changed an outcome without refusing");
  }
  Check(FeedCut(stream, bounded, every) == held,
        "byte-at-a-time reads changed the bounded outcome");
  Check(FeedCut(stream, bounded, {stream.size() / 2}) == held, "a cut changed the bounded outcome");

  // Round trips of the stream taken as one message.
  const size_t chunk = flags >> 2;  // 0: one chunk
  if (!stream.empty()) {
    const std::string framed = qos::EncodeChunked(stream, chunk);
    const Outcome back = FeedCut(framed, {qos::Framing::kChunked, false}, {framed.size() / 2});
    Check(!back.error && back.messages.size() == 1 && back.messages[0] == stream,
          "a chunked message did not come back unchanged");
  }
  const std::string eom = qos::EncodeEndOfMessage(stream);
  if (eom.find(qos::kEndOfMessageMark) == stream.size()) {  // the mark is unambiguous
    const Outcome back = FeedCut(eom, {qos::Framing::kEndOfMessage, false}, {eom.size() / 3});
    Check(!back.error && back.messages.size() == 1 && back.messages[0] == stream,
          "an end-of-message framed message did not come back unchanged");
  }
  return 0;
}
