#include "netconf/session.h"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/metrics_hooks.h"
#include "base/strf.h"
#include "netconf/xml_scanner.h"

namespace qos {

namespace {

constexpr std::string_view kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr std::string_view kHello =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><capabilities>"
    "<capability>urn:ietf:params:netconf:base:1.0</capability>"
    "<capability>urn:ietf:params:netconf:base:1.1</capability>"
    "</capabilities></hello>";

std::string_view LocalName(const pugi::xml_node& n) { return XmlLocalName(n.name()); }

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

}  // namespace

MaybeError RpcErrors(const RpcReply& reply) {
  std::string text;
  for (const XmlChild& c : reply.children) {
    if (XmlLocalName(c.name) != "rpc-error") continue;
    // Each rpc-error is small: parse it on its own. Prefixes declared on the
    // rpc-reply do not matter, names are compared without them.
    pugi::xml_document doc;
    std::string_view raw = std::string_view(reply.text).substr(c.begin, c.end - c.begin);
    if (auto deep = CheckXmlDepth(raw)) return Errorf("malformed rpc-error from the switch: %w", *deep);
    doc.load_buffer(raw.data(), raw.size(), pugi::parse_default, pugi::encoding_utf8);
    pugi::xml_node e = doc.document_element();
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

namespace {

// The reply's data element ("rpc-error" warnings may come before it).
Result<const XmlChild*> DataChild(const RpcReply& reply) {
  auto first = std::find_if(reply.children.begin(), reply.children.end(),
                            [](const XmlChild& c) { return XmlLocalName(c.name) != "rpc-error"; });
  if (first == reply.children.end()) return Fail(Error("rpc-reply holds no data element"));
  if (XmlLocalName(first->name) != "data")
    return Fail(Errorf("rpc-reply holds <%s> where data was expected", first->name));
  return &*first;
}

}  // namespace

Result<std::string> DataContent(const RpcReply& reply) {
  auto data = DataChild(reply);
  if (!data) return Fail(data.error());
  return reply.text.substr((*data)->content_begin, (*data)->content_end - (*data)->content_begin);
}

Result<std::string> DataContent(RpcReply&& reply) {
  auto data = DataChild(reply);
  if (!data) return Fail(data.error());
  // The content is most of a large reply: cut the envelope off in place
  // rather than copy it into fresh memory.
  std::string text = std::move(reply.text);
  text.resize((*data)->content_end);
  text.erase(0, (*data)->content_begin);
  return text;
}

Result<bool> OkContent(const RpcReply& reply) {
  if (reply.children.empty()) return Fail(Error("rpc-reply holds no element"));
  return std::any_of(reply.children.begin(), reply.children.end(),
                     [](const XmlChild& c) { return XmlLocalName(c.name) == "ok"; });
}

NetconfSession::NetconfSession(std::unique_ptr<Transport> transport,
                               std::chrono::milliseconds rpc_timeout, SessionLimits limits)
    : transport_(std::move(transport)), rpc_timeout_(rpc_timeout), limits_(limits) {}

NetconfSession::~NetconfSession() {
  transport_->Shutdown();
  if (reader_.joinable()) reader_.join();
  transport_.reset();
}

Result<std::unique_ptr<NetconfSession>> NetconfSession::Open(std::unique_ptr<Transport> transport,
                                                             std::chrono::milliseconds rpc_timeout,
                                                             SessionLimits limits) {
  std::unique_ptr<NetconfSession> s(new NetconfSession(std::move(transport), rpc_timeout, limits));
  s->reader_ = std::thread(&NetconfSession::ReaderLoop, s.get());
  if (auto err = s->Hello()) return Fail(*err);  // s's destructor closes the transport
  return s;
}

MaybeError NetconfSession::Hello() {
  {
    MutexLock w(write_mu_);
    if (auto r = transport_->Write(EncodeEndOfMessage(kHello)); !r) {
      // The reader may have refused the switch's hello and let go of the
      // stream already: that is the reason to give.
      MutexLock lk(mu_);
      if (hello_error_) return hello_error_;
      if (broken_) return Errorf("no hello from the switch: %w", *broken_);
      return Errorf("send hello: %w", r.error());
    }
  }
  MutexLock lk(mu_);
  const auto until = std::chrono::steady_clock::now() + rpc_timeout_;
  while (!hello_seen_ && !hello_error_ && !broken_)
    if (cv_.wait_until(lk, until) == std::cv_status::timeout) break;
  if (hello_error_) return hello_error_;
  if (hello_seen_) return std::nullopt;
  if (broken_) return Errorf("no hello from the switch: %w", *broken_);
  return Errorf("no hello from the switch within %s", DurationText(rpc_timeout_));
}

MaybeError NetconfSession::HandleHello(const std::string& message) {
  // pugixml builds a node per level: bound the depth before it does.
  if (auto deep = CheckXmlDepth(message)) return Errorf("malformed hello from the switch: %w", *deep);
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
  Break(ReadMessages());
  // Nothing reads the stream any more: no use letting the switch fill it.
  transport_->Shutdown();
}

Error NetconfSession::ReadMessages() {
  FrameReader frames(Framing::kEndOfMessage, limits_.max_hello);
  bool hello = false;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = transport_->Read(buf.data(), buf.size());
    if (!n) return Errorf("netconf session read failed: %w", n.error());
    if (*n == 0) return Error("netconf session closed by the switch");
    frames.Feed(std::string_view(buf.data(), *n));
    for (;;) {
      auto m = frames.Next();
      if (!m) {
        if (!frames.too_large()) return Errorf("netconf framing error: %w", m.error());
        if (hello) return m.error();
        Error err = Errorf("hello larger than %d bytes", static_cast<uint64_t>(limits_.max_hello));
        MutexLock lk(mu_);
        hello_error_ = err;
        return err;
      }
      if (!*m) break;
      if (!hello) {
        if (auto err = HandleHello(**m)) {
          MutexLock lk(mu_);
          hello_error_ = err;
          return *err;
        }
        // Bytes after the hello already use the new framing and bound.
        frames.SetFraming(framing_);
        frames.set_max_message(limits_.max_message);
        hello = true;
        MutexLock lk(mu_);
        hello_seen_ = true;
        cv_.notify_all();
      } else if (auto err = HandleMessage(std::move(**m))) {
        return *err;
      }
    }
  }
}

MaybeError NetconfSession::HandleMessage(std::string message) {
  auto env = ScanEnvelope(message);
  if (!env) return Errorf("malformed netconf message from the switch: %w", env.error());
  // Notifications are not ours to answer.
  if (XmlLocalName(env->root) != "rpc-reply") return std::nullopt;
  std::optional<uint64_t> id;
  for (const auto& [name, value] : env->attributes) {
    if (XmlLocalName(name) != "message-id") continue;
    std::string_view v = Trim(value);
    uint64_t parsed_id = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), parsed_id);
    if (ec == std::errc() && end == v.data() + v.size()) id = parsed_id;
  }
  MutexLock lk(mu_);
  if (!id) {
    // A reply without a usable message-id (a server's malformed-message
    // error) goes to the oldest call still waiting.
    for (auto& [pid, slot] : pending_) {
      if (!slot) {
        id = pid;
        break;
      }
    }
    if (!id) return std::nullopt;
  }
  auto it = pending_.find(*id);
  if (it == pending_.end() || it->second) return std::nullopt;  // nobody waits for it
  it->second = RpcReply{std::move(message), std::move(env->children)};
  cv_.notify_all();
  return std::nullopt;
}

void NetconfSession::Break(Error why) {
  MutexLock lk(mu_);
  if (!broken_) broken_ = std::move(why);
  cv_.notify_all();
}

MaybeError NetconfSession::broken() const {
  MutexLock lk(mu_);
  return broken_;
}

Result<void> NetconfSession::Send(std::string_view message) {
  MutexLock w(write_mu_);
  return transport_->Write(EncodeFrame(framing_, message));
}

Result<RpcReply> NetconfSession::Call(std::string_view operation) {
  metrics::RpcTimer timer(operation);
  MutexLock lk(mu_);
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
    if (broken_) return Fail(*broken_);  // the reader let go of the stream first
    Error err = Errorf("netconf session write failed: %w", sent.error());
    if (!broken_) broken_ = err;
    lk.unlock();
    transport_->Shutdown();
    return Fail(err);
  }
  const auto until = std::chrono::steady_clock::now() + rpc_timeout_;
  while (!pending_[id].has_value() && !broken_.has_value())
    if (cv_.wait_until(lk, until) == std::cv_status::timeout) break;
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
  if (auto err = RpcErrors(*reply)) return Fail(*err);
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
