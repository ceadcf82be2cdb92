// Hostile messages a switch writes piece by piece while it sends them: the
// endless ones, and those too large to build first. What a client must
// survive without growing or crashing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qos::switchsim {

// The next wire bytes of a message (framed already), or nullopt once the
// message is complete. Endless sources never return nullopt: the sender
// stops when the peer goes away.
using WireSource = std::function<std::optional<std::string>()>;

// `head` (a hello up to its capabilities), then capability after capability,
// end-of-message framed and never ended.
WireSource EndlessHello(std::string head);
// `head` (a reply's start) as a chunk, then chunk after chunk of elements,
// never the end of chunks.
WireSource EndlessChunks(std::string head);
// One chunk announced as `size` bytes, `head` and elements as its data, sent
// without end.
WireSource HugeChunk(std::string head, uint64_t size);
// `head`, then elements without end and never the "]]>]]>" mark.
WireSource NoEndMark(std::string head);
// `head`, `depth` nested <a> elements, their end tags, `tail`: one whole
// message, chunked (in chunks of about 64 KiB) or end-of-message framed.
WireSource DeepNesting(std::string head, std::string tail, std::size_t depth, bool chunked);

}  // namespace qos::switchsim
