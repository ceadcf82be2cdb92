#include "netconf/session.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/strf.h"

namespace qos {

namespace {

constexpr std::string_view kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr std::string_view kHello =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><capabilities>"
    "<capability>urn:ietf:params:netconf:base:1.0</capability>"
    "<capability>urn:ietf:params:netconf:base:1.1</capability>"
    "</capabilities></hello>";

std::string_view LocalName(std::string_view name) {
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}
std::string_view LocalName(const pugi::xml_node& n) { return LocalName(n.name()); }

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n";
  auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

pugi::xml_node Child(const pugi::xml_node& n, std::string_view local) {
  for (auto c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && LocalName(c) == local) return c;
  return {};
}

// The character data directly inside n, trimmed.
std::string TextOf(const pugi::xml_node& n) {
  std::string out;
  for (auto c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return std::string(Trim(out));
}

// Offset just past the '>' closing the tag that starts before `from`,
// skipping quoted attribute values; npos when the text ends first.
size_t TagEnd(std::string_view text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"' || c == '\'') {
      i = text.find(c, i + 1);
      if (i == std::string_view::npos) return i;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The byte range of the content of the element whose name starts at
// name_off. The text has already been parsed, so only nesting is tracked.
std::optional<std::pair<size_t, size_t>> ContentRange(std::string_view text, size_t name_off) {
  size_t i = TagEnd(text, name_off);
  if (i == std::string_view::npos) return std::nullopt;
  if (text[i - 2] == '/') return std::pair{i, i};
  const size_t begin = i;
  int depth = 1;
  while ((i = text.find('<', i)) != std::string_view::npos) {
    std::string_view rest = text.substr(i);
    size_t next;
    if (rest.starts_with("<!--")) {
      next = text.find("-->", i + 4);
      if (next != std::string_view::npos) next += 3;
    } else if (rest.starts_with("<![CDATA[")) {
      next = text.find("]]>", i + 9);
      if (next != std::string_view::npos) next += 3;
    } else if (rest.starts_with("<?")) {
      next = text.find("?>", i + 2);
      if (next != std::string_view::npos) next += 2;
    } else if (rest.starts_with("</")) {
      if (--depth == 0) return std::pair{begin, i};
      next = TagEnd(text, i + 2);
    } else {
      next = TagEnd(text, i + 1);
      if (next != std::string_view::npos && text[next - 2] != '/') ++depth;
    }
    if (next == std::string_view::npos) return std::nullopt;
    i = next;
  }
  return std::nullopt;
}

// The first child element of the reply that is not an rpc-error.
pugi::xml_node FirstContentElement(const pugi::xml_node& root) {
  for (auto c = root.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && LocalName(c) != "rpc-error") return c;
  return {};
}

}  // namespace

MaybeError RpcErrors(const pugi::xml_node& rpc_reply) {
  std::string text;
  for (auto e = rpc_reply.first_child(); e; e = e.next_sibling()) {
    if (e.type() != pugi::node_element || LocalName(e) != "rpc-error") continue;
    // A missing severity counts as an error: a failure must not pass as success.
    std::string severity = TextOf(Child(e, "error-severity"));
    if (!severity.empty() && severity != "error") continue;
    if (!text.empty()) text += '\n';
    text += strf("netconf error: %s %s: %s", TextOf(Child(e, "error-type")), TextOf(Child(e, "error-tag")),
                 TextOf(Child(e, "error-message")));
  }
  if (text.empty()) return std::nullopt;
  return Error(std::move(text));
}

Result<std::string> DataContent(const RpcReply& reply) {
  pugi::xml_node first = FirstContentElement(reply.root());
  if (!first) return Fail(Error("rpc-reply holds no data element"));
  if (LocalName(first) != "data") return Fail(Errorf("rpc-reply holds <%s> where data was expected", first.name()));
  std::ptrdiff_t off = first.offset_debug();
  std::string_view text(reply.text);
  if (off <= 0 || !text.substr(static_cast<size_t>(off)).starts_with(first.name()))
    return Fail(Error("rpc-reply: cannot locate the data content"));
  auto range = ContentRange(text, static_cast<size_t>(off));
  if (!range) return Fail(Error("rpc-reply: unterminated data element"));
  return std::string(text.substr(range->first, range->second - range->first));
}

Result<bool> OkContent(const RpcReply& reply) {
  bool any = false;
  for (auto c = reply.root().first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    any = true;
    if (LocalName(c) == "ok") return true;
  }
  if (!any) return Fail(Error("rpc-reply holds no element"));
  return false;
}

NetconfSession::NetconfSession(std::unique_ptr<Transport> transport, std::chrono::milliseconds rpc_timeout)
    : transport_(std::move(transport)), rpc_timeout_(rpc_timeout) {}

NetconfSession::~NetconfSession() {
  transport_->Shutdown();
  if (reader_.joinable()) reader_.join();
  transport_.reset();
}

Result<std::unique_ptr<NetconfSession>> NetconfSession::Open(std::unique_ptr<Transport> transport,
                                                             std::chrono::milliseconds rpc_timeout) {
  std::unique_ptr<NetconfSession> s(new NetconfSession(std::move(transport), rpc_timeout));
  s->reader_ = std::thread(&NetconfSession::ReaderLoop, s.get());
  if (auto err = s->Hello()) return Fail(*err);  // s's destructor closes the transport
  return s;
}

MaybeError NetconfSession::Hello() {
  {
    std::lock_guard w(write_mu_);
    if (auto r = transport_->Write(EncodeEndOfMessage(kHello)); !r)
      return Errorf("send hello: %w", r.error());
  }
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, rpc_timeout_, [&] { return hello_seen_ || hello_error_ || broken_; });
  if (hello_error_) return hello_error_;
  if (hello_seen_) return std::nullopt;
  if (broken_) return Errorf("no hello from the switch: %w", *broken_);
  return Errorf("no hello from the switch within %s", DurationText(rpc_timeout_));
}

MaybeError NetconfSession::HandleHello(const std::string& message) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(message.data(), message.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return Errorf("malformed hello from the switch: %s", parsed.description());
  pugi::xml_node root = doc.document_element();
  if (LocalName(root) != "hello") return Errorf("expected hello from the switch, got <%s>", root.name());
  std::vector<std::string> caps;
  for (auto c = Child(root, "capabilities").first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && LocalName(c) == "capability") caps.push_back(TextOf(c));
  std::string id = TextOf(Child(root, "session-id"));
  if (id.empty()) return Error("server hello has no session-id");
  if (!std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Errorf("server hello has an invalid session-id %s", id);
  session_id_ = std::move(id);
  server_caps_ = std::move(caps);
  bool chunked = std::find(server_caps_.begin(), server_caps_.end(), kCapBase11) != server_caps_.end();
  framing_ = chunked ? Framing::kChunked : Framing::kEndOfMessage;
  return std::nullopt;
}

void NetconfSession::ReaderLoop() {
  FrameReader frames(Framing::kEndOfMessage);
  bool hello = false;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = transport_->Read(buf.data(), buf.size());
    if (!n) return Break(Errorf("netconf session read failed: %w", n.error()));
    if (*n == 0) return Break(Error("netconf session closed by the switch"));
    frames.Feed(std::string_view(buf.data(), *n));
    for (;;) {
      auto m = frames.Next();
      if (!m) return Break(Errorf("netconf framing error: %w", m.error()));
      if (!*m) break;
      if (!hello) {
        if (auto err = HandleHello(**m)) {
          {
            std::lock_guard lk(mu_);
            hello_error_ = err;
          }
          return Break(*err);
        }
        // Bytes after the hello already use the new framing.
        frames.SetFraming(framing_);
        hello = true;
        std::lock_guard lk(mu_);
        hello_seen_ = true;
        cv_.notify_all();
      } else if (!HandleMessage(std::move(**m))) {
        return;
      }
    }
  }
}

bool NetconfSession::HandleMessage(std::string message) {
  auto doc = std::make_shared<pugi::xml_document>();
  auto parsed = doc->load_buffer(message.data(), message.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    Break(Errorf("malformed netconf message from the switch: %s", parsed.description()));
    return false;
  }
  pugi::xml_node root = doc->document_element();
  if (LocalName(root) != "rpc-reply") return true;  // notifications are not ours to answer
  std::optional<uint64_t> id;
  for (auto a = root.first_attribute(); a; a = a.next_attribute()) {
    if (LocalName(a.name()) != "message-id") continue;
    std::string_view v = Trim(a.value());
    uint64_t parsed_id = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), parsed_id);
    if (ec == std::errc() && end == v.data() + v.size()) id = parsed_id;
  }
  std::lock_guard lk(mu_);
  if (!id) {
    // A reply without a usable message-id (a server's malformed-message
    // error) goes to the oldest call still waiting.
    for (auto& [pid, slot] : pending_) {
      if (!slot) {
        id = pid;
        break;
      }
    }
    if (!id) return true;
  }
  auto it = pending_.find(*id);
  if (it == pending_.end() || it->second) return true;  // nobody waits for it
  it->second = RpcReply{std::move(message), std::move(doc)};
  cv_.notify_all();
  return true;
}

void NetconfSession::Break(Error why) {
  std::lock_guard lk(mu_);
  if (!broken_) broken_ = std::move(why);
  cv_.notify_all();
}

MaybeError NetconfSession::broken() const {
  std::lock_guard lk(mu_);
  return broken_;
}

Result<void> NetconfSession::Send(std::string_view message) {
  std::lock_guard w(write_mu_);
  return transport_->Write(EncodeFrame(framing_, message));
}

Result<RpcReply> NetconfSession::Call(std::string_view operation) {
  std::unique_lock lk(mu_);
  if (broken_) return Fail(*broken_);
  const uint64_t id = ++last_id_;
  pending_[id];
  lk.unlock();

  std::string rpc;
  rpc.reserve(operation.size() + 128);
  rpc += kXmlDecl;
  rpc += strf("<rpc xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\" message-id=\"%d\">", id);
  rpc += operation;
  rpc += "</rpc>";
  auto sent = Send(rpc);

  lk.lock();
  if (!sent) {
    pending_.erase(id);
    Error err = Errorf("netconf session write failed: %w", sent.error());
    if (!broken_) broken_ = err;
    lk.unlock();
    transport_->Shutdown();
    return Fail(err);
  }
  cv_.wait_for(lk, rpc_timeout_, [&] { return pending_[id].has_value() || broken_.has_value(); });
  std::optional<RpcReply> reply = std::move(pending_[id]);
  pending_.erase(id);
  if (!reply) {
    if (broken_) return Fail(*broken_);
    // Nobody may read this session's stream again: a reply arriving late
    // would otherwise be taken for the next call's.
    Error err = Errorf("no reply to message-id %d within %s", id, DurationText(rpc_timeout_));
    broken_ = Errorf("netconf session closed after a call timed out: %w", err);
    cv_.notify_all();
    lk.unlock();
    transport_->Shutdown();
    return Fail(err);
  }
  lk.unlock();
  if (auto err = RpcErrors(reply->root())) return Fail(*err);
  return std::move(*reply);
}

Result<void> NetconfSession::Close() {
  MaybeError before = broken();
  if (before) {
    transport_->Shutdown();
    return Fail(*before);
  }
  auto r = Call("<close-session/>");
  Break(Error("netconf session is closed"));
  transport_->Shutdown();
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace qos
