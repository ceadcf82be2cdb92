/*
 * Builds oversized and endless messages as closures that hand out one piece per call, so only
 * blocks of about 64 KiB are repeated, however much is sent. The endless builders share Endless
 * and differ in framing and filler; DeepNesting steps through numbered parts and does finish.
 * Progress lives behind a shared_ptr, so copies of one source continue the same message instead of
 * restarting it.
 */
#include "switch-sim/floods.h"

#include <memory>
#include <utility>

#include "netconf/framing.h"

namespace qos::switchsim {
namespace {

constexpr std::size_t kPiece = 64 * 1024;

// About kPiece bytes of `unit` repeated.
std::string Repeat(std::string_view unit) {
  // Only whole units are added, so the result can pass kPiece: a 6-byte unit gives 10923 copies,
  // 65538 bytes.
  std::string out;
  out.reserve(kPiece + unit.size());
  while (out.size() < kPiece) out += unit;
  return out;
}

// `first`, then `rest` for ever.
WireSource Endless(std::string first, std::string rest) {
  auto started = std::make_shared<bool>(false);
  return
      [first = std::move(first), rest = std::move(rest), started]() -> std::optional<std::string> {
        if (*started) return rest;
        *started = true;
        return first;
      };
}

std::string Chunk(std::string_view data) {
  return "\n#" + std::to_string(data.size()) + "\n" + std::string(data);
}

}  // namespace

WireSource EndlessHello(std::string head) {
  return Endless(std::move(head), Repeat("<capability>urn:example:endless</capability>"));
}

WireSource EndlessChunks(std::string head) { return Endless(Chunk(head), Chunk(Repeat("<pad/>"))); }

WireSource HugeChunk(std::string head, uint64_t size) {
  // The size is only announced; head and filler follow raw, with no further chunk header.
  return Endless("\n#" + std::to_string(size) + "\n" + head, Repeat("<pad/>"));
}

WireSource NoEndMark(std::string head) { return Endless(std::move(head), Repeat("<pad/>")); }

WireSource DeepNesting(std::string head, std::string tail, std::size_t depth, bool chunked) {
  // Parts in order: head, opens, closes, tail, the end of the framing.
  struct State {
    int part = 0;
    std::size_t left = 0;  // elements left in the opens or closes
  };
  auto st = std::make_shared<State>();
  const std::string opens = Repeat("<a>"), closes = Repeat("</a>");
  return [=, head = std::move(head), tail = std::move(tail)]() -> std::optional<std::string> {
    auto frame = [&](std::string_view data) { return chunked ? Chunk(data) : std::string(data); };
    auto run = [&](const std::string& unit_run, std::size_t unit) {
      // Counts whole units, so no tag is split between pieces. At depth 1000000, opens holds 21846
      // tags and needs 46 calls; closes holds 16384 and needs 62.
      std::size_t n = std::min(st->left, unit_run.size() / unit);
      st->left -= n;
      if (st->left == 0) ++st->part;
      return frame(std::string_view(unit_run).substr(0, n * unit));
    };
    switch (st->part) {
      case 0:
        // Depth 0 skips both runs, since run would still send one empty piece.
        st->part = depth > 0 ? 1 : 3;
        st->left = depth;
        return frame(head);
      case 1: {
        std::string out = run(opens, 3);
        if (st->part == 2) st->left = depth;
        return out;
      }
      case 2:
        return run(closes, 4);
      case 3:
        st->part = 4;
        return frame(tail);
      case 4:
        st->part = 5;
        return chunked ? std::string("\n##\n") : std::string(kEndOfMessageMark);
      default:
        return std::nullopt;
    }
  };
}

}  // namespace qos::switchsim
