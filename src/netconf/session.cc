#include "netconf/session.h"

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

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n";
  auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

// The rest of the element just started: its character data (CDATA
// included) without its children's, runs of blanks between markup dropped,
// entities decoded leniently, then trimmed. Switches put odd things in their
// hellos and error messages; this reading shows them as they have always
// been shown.
Result<void> ReadTrimmedText(XmlScanner& s, std::string& out) {
  std::string text;
  Result<void> read = ReadContent(
      s, [&](std::string_view) { return SkipElement(s); },
      [&](XmlScanner& sc) -> Result<void> {
        if (sc.cdata() || !Trim(sc.raw_text()).empty()) sc.AppendLooseText(text);
        return Ok();
      });
  out = std::string(Trim(text));
  return read;
}

// The fields of an rpc-error that are shown; the first of each name counts.
struct RpcErrorFields {
  std::string type, tag, severity, message;
};

// Reads an rpc-error on its own. Prefixes declared on the rpc-reply do not
// matter, names are compared without them. Only nesting too deep fails: a
// fault past the depth bound leaves the fields read up to it.
Result<RpcErrorFields> ReadRpcError(std::string_view raw) {
  RpcErrorFields f;
  XmlScanner s(raw);
  auto kind = s.Next();
  while (kind == XmlScanner::kText) kind = s.Next();
  if (kind == XmlScanner::kStart) {
    bool seen[4] = {};
    (void)ForEachChild(s, [&](std::string_view name) -> Result<void> {
      static constexpr std::string_view kNames[] = {"error-type", "error-tag", "error-severity",
                                                    "error-message"};
      std::string* fields[] = {&f.type, &f.tag, &f.severity, &f.message};
      for (size_t i = 0; i < 4; ++i) {
        if (seen[i] || LocalName(name) != kNames[i]) continue;
        seen[i] = true;
        return ReadTrimmedText(s, *fields[i]);
      }
      return SkipElement(s);
    });
  }
  if (s.fault() == XmlScanner::Fault::kTooDeep) return Fail(XmlTooDeep());
  return f;
}

}  // namespace

Result<void> RpcErrors(const RpcReply& reply) {
  std::string text;
  for (const XmlChild& c : reply.children) {
    if (LocalName(c.name) != "rpc-error") continue;
    auto e = ReadRpcError(std::string_view(reply.text).substr(c.begin, c.end - c.begin));
    if (!e) return Fail(MakeError("malformed rpc-error from the switch: %w", e.error()));
    // A missing severity counts as an error: a failure must not pass as success.
    if (!e->severity.empty() && e->severity != "error") continue;
    if (!text.empty()) text += '\n';
    text += Strf("netconf error: %s %s: %s", e->type, e->tag, e->message);
  }
  if (text.empty()) return Ok();
  return Fail(Error(std::move(text)));
}

Result<const XmlChild*> DataChild(const RpcReply& reply) {
  auto first = std::find_if(reply.children.begin(), reply.children.end(),
                            [](const XmlChild& c) { return LocalName(c.name) != "rpc-error"; });
  if (first == reply.children.end()) return Fail(Error("rpc-reply holds no data element"));
  if (LocalName(first->name) != "data")
    return Fail(MakeError("rpc-reply holds <%s> where data was expected", first->name));
  return &*first;
}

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
                     [](const XmlChild& c) { return LocalName(c.name) == "ok"; });
}

NetconfSession::NetconfSession(std::unique_ptr<Transport> transport,
                               std::chrono::milliseconds rpc_timeout, SessionLimits limits,
                               const Context& ctx)
    : transport_(std::move(transport)), rpc_timeout_(rpc_timeout), limits_(limits), ctx_(ctx) {}

NetconfSession::~NetconfSession() {
  {
    MutexLock lk(binding_->mu);
    binding_->session = nullptr;
  }
  ctx_.RemoveOnDone(on_done_);
  transport_->Shutdown();
  if (reader_.joinable()) reader_.join();
  transport_.reset();
}

Result<std::unique_ptr<NetconfSession>> NetconfSession::Open(std::unique_ptr<Transport> transport,
                                                             std::chrono::milliseconds rpc_timeout,
                                                             SessionLimits limits,
                                                             const Context& ctx) {
  std::unique_ptr<NetconfSession> s(
      new NetconfSession(std::move(transport), rpc_timeout, limits, ctx));
  {
    MutexLock lk(s->binding_->mu);
    s->binding_->session = s.get();
  }
  s->on_done_ = ctx.OnDone([binding = s->binding_] {
    MutexLock lk(binding->mu);
    if (binding->session) binding->session->Abandon();
  });
  s->reader_ = std::thread(&NetconfSession::ReaderLoop, s.get());
  if (auto done = s->Hello(); !done)
    return Fail(done.error());  // s's destructor closes the transport
  return s;
}

void NetconfSession::Abandon() {
  Error why = CallAbandoned(ctx_);
  {
    MutexLock lk(mu_);
    if (abandoned_) return;
    abandoned_ = why;
    if (!broken_) broken_ = std::move(why);
    cv_.notify_all();
  }
  transport_->Shutdown();
}

Result<void> NetconfSession::Hello() {
  // The context's callback may still be on its way when it has ended.
  if (ctx_.done()) Abandon();
  {
    MutexLock lk(mu_);
    if (abandoned_) return Fail(*abandoned_);
  }
  {
    MutexLock w(write_mu_);
    if (auto r = transport_->Write(EncodeEndOfMessage(kHello)); !r) {
      // The reader may have refused the switch's hello and let go of the
      // stream already: that is the reason to give.
      MutexLock lk(mu_);
      if (abandoned_) return Fail(*abandoned_);
      if (hello_error_) return Fail(*hello_error_);
      if (broken_) return Fail(MakeError("no hello from the switch: %w", *broken_));
      return Fail(MakeError("send hello: %w", r.error()));
    }
  }
  MutexLock lk(mu_);
  const auto until = std::chrono::steady_clock::now() + rpc_timeout_;
  while (!hello_seen_ && !hello_error_ && !broken_)
    if (cv_.wait_until(lk, until) == std::cv_status::timeout) break;
  if (hello_error_) return Fail(*hello_error_);
  if (hello_seen_) return Ok();
  if (abandoned_) return Fail(*abandoned_);
  if (broken_) return Fail(MakeError("no hello from the switch: %w", *broken_));
  return Fail(MakeError("no hello from the switch within %s", DurationText(rpc_timeout_)));
}

namespace {

// What broke a hello, in the words hello failures have always been reported
// with.
std::string HelloFault(const XmlScanner& s, std::string_view message) {
  using Fault = XmlScanner::Fault;
  constexpr std::string_view kMismatch = "Start-end tags mismatch";
  const char at = s.fault_at() < message.size() ? message[s.fault_at()] : '\0';
  switch (s.fault()) {
    case Fault::kNone:  // the message ended inside an element
    case Fault::kMismatch:
    case Fault::kEndName:
      return std::string(kMismatch);
    case Fault::kEndTag:
      return std::string(s.name() == s.open_name() ? "Error parsing end element tag" : kMismatch);
    case Fault::kStartName:
      // A '<' ending the message after text leaves the text's element unclosed.
      return std::string(at == '\0' && s.depth() > 0 && s.markup_end() < s.begin()
                             ? kMismatch
                             : "Could not determine tag type");
    case Fault::kStartTag:
      return "Error parsing start element tag";
    case Fault::kAttributeName: {
      const bool name_start = (at >= 'a' && at <= 'z') || (at >= 'A' && at <= 'Z') || at == '_' ||
                              at == ':' || static_cast<unsigned char>(at) >= 0x80;
      return name_start ? "Error parsing element attribute" : "Error parsing start element tag";
    }
    case Fault::kAttribute:
      return "Error parsing element attribute";
    case Fault::kComment:
      return "Error parsing comment";
    case Fault::kCdata:
      return "Error parsing CDATA section";
    case Fault::kInstruction:
      return "Error parsing document declaration/processing instruction";
    case Fault::kDeclaration: {
      const std::string_view rest = message.substr(s.begin());
      if (rest.starts_with("<!-")) return "Error parsing comment";
      if (rest.starts_with("<![")) return "Error parsing CDATA section";
      if (rest.starts_with("<!DOCTYPE")) return "Error parsing document type declaration";
      return "Could not determine tag type";
    }
    case Fault::kTooDeep:
      break;
  }
  return XmlTooDeep().text();
}

struct HelloFields {
  std::string root;  // "" when there is no element
  std::vector<std::string> caps;
  std::string session_id;
};

// Reads the whole hello before its root is judged: a broken message is
// reported as broken whatever its root. Text and further elements around the
// root are let be; a DOCTYPE outside them is stepped over.
Result<HelloFields> ReadHello(std::string_view message) {
  XmlScanner s(message, XmlScanner::Declarations::kDoctypeOutsideElements, /*strict_names=*/true);
  HelloFields h;
  bool root = false;
  auto malformed = [&]() -> Error {
    if (s.fault() == XmlScanner::Fault::kTooDeep)
      return MakeError("malformed hello from the switch: %w", XmlTooDeep());
    return MakeError("malformed hello from the switch: %s", HelloFault(s, message));
  };
  // The first capabilities and session-id count.
  bool caps_seen = false, id_seen = false;
  auto read_child = [&](std::string_view name) -> Result<void> {
    const std::string_view local = LocalName(name);
    if (local == "capabilities" && !caps_seen) {
      caps_seen = true;
      return ForEachChild(s, [&](std::string_view cap) -> Result<void> {
        if (LocalName(cap) != "capability") return SkipElement(s);
        return ReadTrimmedText(s, h.caps.emplace_back());
      });
    }
    if (local == "session-id" && !id_seen) {
      id_seen = true;
      return ReadTrimmedText(s, h.session_id);
    }
    return SkipElement(s);
  };
  for (;;) {
    switch (s.Next()) {
      case XmlScanner::kStart: {
        const bool first = !root;
        root = true;
        if (first) h.root = std::string(s.name());
        Result<void> read =
            first && LocalName(h.root) == "hello" ? ForEachChild(s, read_child) : SkipElement(s);
        if (!read) return Fail(malformed());
        break;
      }
      case XmlScanner::kText:
        break;
      case XmlScanner::kEnd:  // with nothing open
        return Fail(MakeError("malformed hello from the switch: %s", "Start-end tags mismatch"));
      case XmlScanner::kError:
        return Fail(malformed());
      case XmlScanner::kEof:
        if (!root) return Fail(Error("malformed hello from the switch: No document element found"));
        return h;
    }
  }
}

}  // namespace

Result<void> NetconfSession::HandleHello(const std::string& message) {
  auto hello = ReadHello(message);
  if (!hello) return Fail(hello.error());
  if (LocalName(hello->root) != "hello")
    return Fail(MakeError("expected hello from the switch, got <%s>", hello->root));
  std::string id = std::move(hello->session_id);
  if (id.empty()) return Fail(Error("server hello has no session-id"));
  if (!std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Fail(MakeError("server hello has an invalid session-id %s", id));
  session_id_ = std::move(id);
  server_caps_ = std::move(hello->caps);
  bool chunked =
      std::find(server_caps_.begin(), server_caps_.end(), kCapBase11) != server_caps_.end();
  framing_ = chunked ? Framing::kChunked : Framing::kEndOfMessage;
  return Ok();
}

void NetconfSession::ReaderLoop() {
  Break(ReadMessages());
  // Nothing reads the stream any more: no use letting the switch fill it.
  transport_->Shutdown();
}

Error NetconfSession::ReadMessages() {
  FrameReader frames(Framing::kEndOfMessage, limits_.max_hello);
  bool hello = false;
  std::string buf(size_t{64} * 1024, '\0');
  for (;;) {
    auto n = transport_->Read(buf.data(), buf.size());
    if (!n) return MakeError("netconf session read failed: %w", n.error());
    if (*n == 0) return Error("netconf session closed by the switch");
    frames.Feed(std::string_view(buf.data(), *n));
    for (;;) {
      auto m = frames.Next();
      if (!m) {
        if (!frames.too_large()) return MakeError("netconf framing error: %w", m.error());
        if (hello) return m.error();
        Error err =
            MakeError("hello larger than %d bytes", static_cast<uint64_t>(limits_.max_hello));
        MutexLock lk(mu_);
        hello_error_ = err;
        return err;
      }
      std::optional<std::string> message = std::move(*m);
      if (!message) break;
      if (!hello) {
        if (auto done = HandleHello(*message); !done) {
          MutexLock lk(mu_);
          hello_error_ = done.error();
          return done.error();
        }
        // Bytes after the hello already use the new framing and bound.
        frames.SetFraming(framing_);
        frames.set_max_message(limits_.max_message);
        hello = true;
        MutexLock lk(mu_);
        hello_seen_ = true;
        cv_.notify_all();
      } else if (auto done = HandleMessage(std::move(*message)); !done) {
        return done.error();
      }
    }
  }
}

namespace {

// The message-id on a reply's root, when it carries a usable one (the last
// one counts).
std::optional<uint64_t> MessageId(const XmlEnvelope& env) {
  std::optional<uint64_t> id;
  for (const auto& [name, value] : env.attributes) {
    if (LocalName(name) != "message-id") continue;
    std::string_view v = Trim(value);
    uint64_t parsed_id = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), parsed_id);
    if (ec == std::errc() && end == v.data() + v.size()) id = parsed_id;
  }
  return id;
}

}  // namespace

NetconfSession::Pending* NetconfSession::Waiting(std::optional<uint64_t> id) {
  if (!id) {
    for (auto& [pid, p] : pending_)
      if (!p.reply) return &p;
    return nullptr;
  }
  auto it = pending_.find(*id);
  if (it == pending_.end() || it->second.reply) return nullptr;
  return &it->second;
}

Result<void> NetconfSession::HandleMessage(std::string message) {
  auto malformed = [](const Error& why) {
    return MakeError("malformed netconf message from the switch: %w", why);
  };
  EnvelopeScan scan(message);
  if (auto root = scan.ReadRoot(); !root) return Fail(malformed(root.error()));
  // Notifications are not ours to answer, but are checked all the same.
  const bool reply = LocalName(scan.envelope().root) == "rpc-reply";
  const std::optional<uint64_t> id = reply ? MessageId(scan.envelope()) : std::nullopt;
  // The waiting call's reader reads the data as the scan goes by it. Should
  // another call take the reply in the end, that one reads it itself.
  std::shared_ptr<DataReader> reader;
  if (reply) {
    MutexLock lk(mu_);
    if (Pending* p = Waiting(id)) reader = p->reader;
  }
  if (auto rest = scan.ReadRest(reader.get()); !rest) return Fail(malformed(rest.error()));
  if (!reply) return Ok();
  MutexLock lk(mu_);
  Pending* p = Waiting(id);
  if (!p) return Ok();  // nobody waits for it
  p->reply = RpcReply{std::move(message), std::move(scan.envelope().children)};
  cv_.notify_all();
  return Ok();
}

void NetconfSession::Break(Error why) {
  MutexLock lk(mu_);
  if (!broken_) broken_ = std::move(why);
  cv_.notify_all();
}

std::optional<Error> NetconfSession::broken() const {
  MutexLock lk(mu_);
  return broken_;
}

Result<void> NetconfSession::Send(std::string_view message) {
  MutexLock w(write_mu_);
  return transport_->Write(EncodeFrame(framing_, message));
}

Result<RpcReply> NetconfSession::Call(std::string_view operation,
                                      std::shared_ptr<DataReader> reader) {
  auto reply = Exchange(operation, std::move(reader));
  if (!reply) return Fail(reply.error());
  if (auto done = RpcErrors(*reply); !done) return Fail(done.error());
  return reply;
}

Result<RpcReply> NetconfSession::Exchange(std::string_view operation,
                                          std::shared_ptr<DataReader> reader) {
  metrics::RpcTimer timer(operation);
  // Nothing is sent once the context has ended, even before its callback ran.
  if (ctx_.done()) Abandon();
  MutexLock lk(mu_);
  if (broken_) return Fail(*broken_);
  const uint64_t id = ++last_id_;
  pending_[id].reader = std::move(reader);
  lk.unlock();

  std::string rpc;
  rpc.reserve(operation.size() + 128);
  rpc += kXmlDecl;
  rpc += Strf("<rpc xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\" message-id=\"%d\">", id);
  rpc += operation;
  rpc += "</rpc>";
  auto sent = Send(rpc);

  lk.lock();
  if (!sent) {
    pending_.erase(id);
    if (broken_) return Fail(*broken_);  // the reader let go of the stream first
    Error err = MakeError("netconf session write failed: %w", sent.error());
    if (!broken_) broken_ = err;
    lk.unlock();
    transport_->Shutdown();
    return Fail(err);
  }
  const auto until = std::chrono::steady_clock::now() + rpc_timeout_;
  while (!pending_[id].reply.has_value() && !broken_.has_value())
    if (cv_.wait_until(lk, until) == std::cv_status::timeout) break;
  std::optional<RpcReply> reply = std::move(pending_[id].reply);
  pending_.erase(id);
  if (!reply) {
    if (broken_) return Fail(*broken_);
    // Nobody may read this session's stream again: a reply arriving late
    // would otherwise be taken for the next call's.
    Error err = MakeError("no reply to message-id %d within %s", id, DurationText(rpc_timeout_));
    broken_ = MakeError("netconf session closed after a call timed out: %w", err);
    cv_.notify_all();
    lk.unlock();
    transport_->Shutdown();
    return Fail(err);
  }
  lk.unlock();
  return std::move(*reply);
}

Result<void> NetconfSession::Close() {
  std::optional<Error> before = broken();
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
