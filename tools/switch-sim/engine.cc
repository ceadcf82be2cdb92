/*
 * Answers the NETCONF messages of one session and mixes in the faults the switch has been told to
 * show. ServeSession runs the loop: it cuts the incoming bytes into messages, gives the first to
 * AcceptClientHello and later ones to Handle, and sends the Reply that comes back. Handle records
 * the message, turns faults into reply flags, raw output or errors, and lets Serve append the
 * body. Serve reads running from the datastore and uses the switch's TransactionState for edits,
 * locks, commits and the candidate. The hello has to come first because it settles the framing of
 * everything after it.
 */
#include "switch-sim/engine.h"

#include <pugixml.hpp>
#include <vector>

#include "base/strf.h"
#include "netconf/framing.h"
#include "netconf/namespaces.h"
#include "switch-sim/subtree_filter.h"
#include "switch-sim/xml_util.h"

namespace qos::switchsim {
namespace {

// Optional parts are left out when empty. Everything except info is escaped, so info must already
// be well-formed XML.
void AppendRpcError(std::string& out, const RpcError& e) {
  out += "<rpc-error><error-type>";
  AppendEscaped(out, e.type);
  out += "</error-type><error-tag>";
  AppendEscaped(out, e.tag);
  out += "</error-tag><error-severity>";
  AppendEscaped(out, e.severity);
  out += "</error-severity>";
  if (!e.path.empty()) {
    out += "<error-path>";
    AppendEscaped(out, e.path);
    out += "</error-path>";
  }
  if (!e.message.empty()) {
    out += "<error-message xml:lang=\"en\">";
    AppendEscaped(out, e.message);
    out += "</error-message>";
  }
  if (!e.info.empty()) {
    out += "<error-info>";
    out += e.info;  // XML built by the switch itself
    out += "</error-info>";
  }
  out += "</rpc-error>";
}

// "<rpc-reply ...>" carrying the rpc's attributes (message-id among them).
std::string ReplyOpen(pugi::xml_node rpc) {
  std::string out = "<rpc-reply xmlns=\"";
  out += kNetconfBaseNs;
  out += '"';
  // The node is null when the message could not be used as an rpc; the reply then carries no
  // attributes.
  if (rpc) {
    for (pugi::xml_attribute a : rpc.attributes()) {
      // The default namespace is already written above, and a repeated attribute would make the
      // reply malformed. Declarations such as xmlns:nc are copied, so prefixed attributes stay
      // bound.
      if (std::string_view(a.name()) == "xmlns") continue;
      out += ' ';
      out += a.name();
      out += "=\"";
      AppendEscapedAttr(out, a.value());
      out += '"';
    }
  }
  out += '>';
  return out;
}

std::string ErrorReply(pugi::xml_node rpc, const std::vector<RpcError>& errors) {
  std::string out = ReplyOpen(rpc);
  for (const RpcError& e : errors) AppendRpcError(out, e);
  out += "</rpc-reply>";
  return out;
}

// A null node has no children, so calls can be chained: a missing element comes back as a null
// node whose text is empty. Serve relies on this for optional parameters.
pugi::xml_node ChildByLocal(pugi::xml_node n, std::string_view local) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && LocalName(c.name()) == local) return c;
  return {};
}

pugi::xml_node FirstElement(pugi::xml_node n) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) return c;
  return {};
}

// The modules a request names in its filter or config; every module for an
// unfiltered read.
std::vector<const ModuleDef*> ModulesOf(pugi::xml_node op) {
  std::vector<const ModuleDef*> out;
  std::string_view name = LocalName(op.name());
  pugi::xml_node holder;
  // For operations other than these and edit-config, holder stays null, the loop below finds
  // nothing and the list is empty.
  if (name == "get" || name == "get-config") {
    holder = ChildByLocal(op, "filter");
    if (!holder) {
      for (const ModuleDef& m : Modules()) out.push_back(&m);
      return out;
    }
  } else if (name == "edit-config") {
    holder = ChildByLocal(op, "config");
  }
  for (pugi::xml_node c = holder.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const ModuleDef* m = FindModule(ElementNs(c));
    // Lets a request without a known namespace still name its module by the element name.
    if (!m) m = FindModule(LocalName(c.name()));
    if (m) out.push_back(m);
  }
  return out;
}

// The datastore named inside a <source> or <target>: "running", "candidate", ...
std::string_view DatastoreIn(pugi::xml_node holder) {
  // A missing holder gives an empty name, which TargetIn then rejects like an unknown datastore.
  pugi::xml_node e = FirstElement(holder);
  return e ? LocalName(e.name()) : "";
}

RpcError UnknownOperation(std::string_view op_name) {
  return MakeRpcError("protocol", "operation-not-supported", Strf("unknown operation %s", op_name));
}

// <commit>'s parameters, each allowed only where a capability offers it.
std::expected<CommitRequest, RpcError> ParseCommit(pugi::xml_node op, bool confirmed_commit,
                                                   bool persist) {
  CommitRequest req;
  for (pugi::xml_node c = op.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = LocalName(c.name());
    // With confirmed_commit set and persist not set, "confirm-timeout" is accepted while "persist"
    // is refused as an unknown element. A name outside these four is refused in either case.
    bool allowed = name == "confirmed" || name == "confirm-timeout"
                       ? confirmed_commit
                       : (name == "persist" || name == "persist-id") && persist;
    if (!allowed)
      return std::unexpected(
          MakeRpcError("protocol", "unknown-element", Strf("commit has no parameter %s", name)));
    if (name == "confirmed") {
      req.confirmed = true;
    } else if (name == "confirm-timeout") {
      std::string_view text = c.text().get();
      unsigned long seconds = 0;
      // At most nine digits, so the largest value is 999999999 and stoul cannot overflow. Signs,
      // spaces and fractions fail the digit test.
      bool digits = !text.empty() && text.size() <= 9 &&
                    text.find_first_not_of("0123456789") == std::string_view::npos;
      if (digits) seconds = std::stoul(std::string(text));
      // Text that failed the test left seconds at 0, so "abc", an empty element and "0" all end in
      // this one error.
      if (seconds == 0)
        return std::unexpected(MakeRpcError("protocol", "invalid-value",
                                            Strf("confirm-timeout %s is not a positive number "
                                                 "of seconds",
                                                 text)));
      req.timeout = std::chrono::seconds(seconds);
    } else if (name == "persist") {
      req.persist = c.text().get();
    } else {
      req.persist_id = c.text().get();
    }
  }
  return req;
}

}  // namespace

// The id is taken once per engine and identifies this session as the owner in locks, edits and
// commits.
Engine::Engine(Switch& sw) : sw_(sw), session_id_(sw.NextSessionId()) {}

void Engine::End() { sw_.Transactions().EndSession(session_id_); }

// The candidate is refused unless its capability is offered, and the message then says that only
// running exists.
std::expected<Target, RpcError> Engine::TargetIn(pugi::xml_node holder) const {
  std::string_view name = DatastoreIn(holder);
  const bool candidate = sw_.Offers(kCapCandidate);
  if (name == "running") return Target::kRunning;
  if (name == "candidate" && candidate) return Target::kCandidate;
  return std::unexpected(MakeRpcError("protocol", "invalid-value",
                                      candidate
                                          ? Strf("no datastore %s", name)
                                          : std::string("only the running datastore exists")));
}

// Appends the reply body to out. On an error Handle discards that text and builds an error reply,
// so a branch need not undo what it has appended.
std::expected<void, RpcError> Engine::Serve(std::string_view op_name, pugi::xml_node op,
                                            bool empty_data, std::string& out) {
  const bool candidate = sw_.Offers(kCapCandidate);
  // Without the candidate capability the confirmed-commit ones count for nothing. Either version
  // allows "confirmed" and "confirm-timeout"; the persist parameters and cancel-commit need 1.1.
  const bool confirmed_commit =
      candidate && (sw_.Offers(kCapConfirmedCommit10) || sw_.Offers(kCapConfirmedCommit11));
  const bool confirmed_commit11 = candidate && sw_.Offers(kCapConfirmedCommit11);
  TransactionState& tx = sw_.Transactions();
  std::expected<void, RpcError> done;
  if (op_name == "get" || op_name == "get-config") {
    pugi::xml_node filter = ChildByLocal(op, "filter");
    // A filter without a type attribute counts as a subtree filter.
    std::string_view type = filter ? filter.attribute("type").as_string("subtree") : "subtree";
    Target source = Target::kRunning;
    // Only get-config names a source. A plain get stays on running and, further down, includes the
    // state modules too.
    if (op_name == "get-config") {
      auto t = TargetIn(ChildByLocal(op, "source"));
      if (!t) return std::unexpected(t.error());
      source = *t;
    }
    if (type != "subtree") {
      return std::unexpected(MakeRpcError("protocol", "operation-not-supported",
                                          Strf("%s filters are not supported", type)));
    }
    // Placed after the checks, so a request with a bad source or filter type still gets its error
    // when this fault is active.
    if (empty_data) {
      out += "<data/>";
      return {};
    }
    std::vector<FilterNode> compiled;
    if (filter) compiled = CompileFilter(filter);
    out += "<data>";
    if (source == Target::kCandidate) {
      // A filter element without content is passed as an empty list. That differs from nullptr,
      // which means no filter at all.
      tx.ReadCandidate(filter ? &compiled : nullptr, out);
    } else {
      sw_.datastore().Read(filter ? &compiled : nullptr, op_name == "get-config", out);
    }
    out += "</data>";
  } else if (op_name == "edit-config") {
    auto target = TargetIn(ChildByLocal(op, "target"));
    if (!target) return std::unexpected(target.error());
    pugi::xml_node config = ChildByLocal(op, "config");
    if (!config)
      return std::unexpected(
          MakeRpcError("protocol", "missing-element", "edit-config without config"));
    std::string_view default_op = ChildByLocal(op, "default-operation").text().get();
    if (*target == Target::kCandidate) {
      auto changes = tx.EditCandidate(session_id_, config, default_op);
      if (!changes) return std::unexpected(changes.error());
    } else {
      auto changes = tx.EditRunning(session_id_, config, default_op);
      if (!changes) return std::unexpected(changes.error());
      // Only edits of running are reported here; a candidate edit has not changed the running
      // configuration yet.
      sw_.ReportChanges(*changes);
    }
    out += "<ok/>";
  } else if (op_name == "lock" || op_name == "unlock") {
    auto target = TargetIn(ChildByLocal(op, "target"));
    if (!target) return std::unexpected(target.error());
    done = op_name == "lock" ? tx.Lock(*target, session_id_) : tx.Unlock(*target, session_id_);
    if (!done) return done;
    out += "<ok/>";
  } else if (op_name == "commit" && candidate) {
    auto req = ParseCommit(op, confirmed_commit, confirmed_commit11);
    if (!req) return std::unexpected(req.error());
    if (done = tx.Commit(session_id_, *req); !done) return done;
    out += "<ok/>";
  } else if (op_name == "cancel-commit" && confirmed_commit11) {
    // Keeps a missing persist-id (nullopt) apart from one that is present but empty.
    pugi::xml_node id = ChildByLocal(op, "persist-id");
    if (done = tx.CancelCommit(session_id_,
                               id ? std::optional<std::string>(id.text().get()) : std::nullopt);
        !done)
      return done;
    out += "<ok/>";
  } else if (op_name == "discard-changes" && candidate) {
    if (done = tx.Discard(session_id_); !done) return done;
    out += "<ok/>";
  } else if (op_name == "validate" && (sw_.Offers(kCapValidate10) || sw_.Offers(kCapValidate11))) {
    // Nothing here knows a schema: every source that exists is valid.
    pugi::xml_node source = ChildByLocal(op, "source");
    // An inline config is accepted without looking inside it; otherwise the source must name a
    // datastore that exists here.
    if (!ChildByLocal(source, "config")) {
      auto t = TargetIn(source);
      if (!t) return std::unexpected(t.error());
    }
    out += "<ok/>";
  } else if (op_name == "close-session") {
    // Only the answer is given here. Handle sets close for this operation, so the session ends
    // once the reply has been sent.
    out += "<ok/>";
  } else {
    // Known operations end up here as well when their capability is not offered, for example
    // commit without a candidate.
    return std::unexpected(UnknownOperation(op_name));
  }
  return {};
}

// Edits the datastore directly and not through TransactionState, so no session owns the change and
// no lock is consulted. A config that does not parse or is refused by Edit is skipped.
void Engine::ChangeRunning(const std::vector<std::string>& configs) {
  for (const std::string& config : configs) {
    pugi::xml_document doc;
    // The wrapper gives the text a single root, so it may hold several module elements; Edit then
    // applies the root's children.
    const std::string wrapped = "<config>" + config + "</config>";
    if (!doc.load_buffer(wrapped.data(), wrapped.size())) continue;
    if (auto changes = sw_.datastore().Edit(doc.document_element(), "merge"))
      sw_.ReportChanges(*changes);
  }
}

Reply Engine::Hello() {
  Reply r;
  r.text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><hello xmlns=\"";
  r.text += kNetconfBaseNs;
  r.text += "\"><capabilities><capability>";
  r.text += kCapBase10;
  r.text += "</capability>";
  if (!sw_.config().base10_only) {
    r.text += "<capability>";
    r.text += kCapBase11;
    r.text += "</capability>";
  }
  for (const std::string& cap : sw_.config().capabilities) {
    r.text += "<capability>";
    AppendEscaped(r.text, cap);
    r.text += "</capability>";
  }
  for (const ModuleDef& m : Modules()) {
    r.text += "<capability>";
    AppendEscaped(r.text, Strf("%s?module=%s", m.ns, m.name));
    r.text += "</capability>";
  }
  // Saved while the capability list is still open, so that EndlessHello starts from an unfinished
  // hello.
  const std::string head = r.text;
  r.text += "</capabilities>";
  if (!sw_.HasFault(FaultKind::kNoSessionId))
    r.text += Strf("<session-id>%d</session-id>", session_id_);
  r.text += "</hello>";
  // Several faults can apply to the same hello, and their delays add up. Kinds not tested here
  // have no effect on it.
  for (const Fault& f : sw_.TakeFaults("hello", {})) {
    if (f.kind == FaultKind::kDelay) r.delay += f.delay;
    if (f.kind == FaultKind::kHang) r.hang = true;
    if (f.kind == FaultKind::kDrop) r.drop = true;
    // Cutting the text in half loses the closing tags, so it no longer parses as XML.
    if (f.kind == FaultKind::kMalformed) r.text.resize(r.text.size() / 2);
    if (f.kind == FaultKind::kEndlessHello) r.wire = EndlessHello(head);
  }
  return r;
}

bool Engine::AcceptClientHello(std::string_view message) {
  pugi::xml_document doc;
  if (!doc.load_buffer(message.data(), message.size())) return false;
  pugi::xml_node hello = doc.document_element();
  // A session-id belongs in the server's hello only, so a client that sends one is turned away.
  if (LocalName(hello.name()) != "hello" || ChildByLocal(hello, "session-id")) return false;
  bool has10 = false, has11 = false;
  for (pugi::xml_node c : ChildByLocal(hello, "capabilities").children()) {
    std::string_view cap = c.text().get();
    has10 = has10 || cap == kCapBase10;
    has11 = has11 || cap == kCapBase11;
  }
  // Chunked framing needs base 1.1 on both sides.
  chunked_ = has11 && !sw_.config().base10_only;
  // Some base version must be shared. A client offering only 1.1 to a base10_only switch leaves
  // both values false and is refused.
  return has10 || chunked_;
}

Reply Engine::Handle(std::string_view message) {
  Reply r;
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(message.data(), message.size());
  pugi::xml_node rpc = doc.document_element();
  if (!parsed || LocalName(rpc.name()) != "rpc") {
    // Messages that are no rpc are recorded too, with an empty operation and message-id. They
    // return before TakeFaults is called.
    sw_.Record({session_id_, "", "", std::string(message)});
    r.text =
        ErrorReply({}, {MakeRpcError("rpc", "malformed-message",
                                     parsed ? "expected an rpc element" : parsed.description())});
    return r;
  }
  pugi::xml_node op = FirstElement(rpc);
  std::string op_name(op ? LocalName(op.name()) : "");
  std::string message_id = rpc.attribute("message-id").value();
  sw_.Record({session_id_, op_name, message_id, std::string(message)});
  // Tests whether the attribute exists, not its value, so an empty message-id is accepted.
  if (!rpc.attribute("message-id")) {
    r.text = ErrorReply(rpc, {MakeRpcError("rpc", "missing-attribute", "rpc without message-id")});
    return r;
  }

  std::vector<const ModuleDef*> modules = op ? ModulesOf(op) : std::vector<const ModuleDef*>{};
  std::vector<RpcError> errors, warnings;
  bool empty_data = false, malformed = false, drop_after = false;
  std::vector<std::string> change_running;
  const std::string head = ReplyOpen(rpc) + "<data>";
  // All faults returned for this request are combined: delays add up, errors collect, and of
  // several raw outputs the last one wins.
  for (const Fault& f : sw_.TakeFaults(op_name, modules)) {
    switch (f.kind) {
      case FaultKind::kRpcError:
        (f.error.severity == "error" ? errors : warnings).push_back(f.error);
        break;
      case FaultKind::kDelay:
        r.delay += f.delay;
        break;
      case FaultKind::kHang:
        r.hang = true;
        break;
      case FaultKind::kDrop:
        r.drop = true;
        break;
      case FaultKind::kMalformed:
        malformed = true;
        break;
      case FaultKind::kEmptyData:
        empty_data = true;
        break;
      case FaultKind::kEndlessChunks:
        r.wire = EndlessChunks(head);
        break;
      case FaultKind::kHugeChunk:
        // A size of 0 counts as not set and becomes 4294967295; in the same way a depth of 0
        // becomes 1000000 below.
        r.wire = HugeChunk(head, f.size ? f.size : 4294967295u);
        break;
      case FaultKind::kNoEndMark:
        r.wire = NoEndMark(head);
        break;
      case FaultKind::kDeepNesting:
        r.wire = DeepNesting(head, "</data></rpc-reply>", f.depth ? f.depth : 1000000, chunked_);
        break;
      case FaultKind::kLockHeld:
        // Goes in with the errors, so the operation is answered as denied without being tried.
        errors.push_back(LockDeniedError(f.holder));
        break;
      case FaultKind::kDropAfterReply:
        drop_after = true;
        break;
      case FaultKind::kChangeRunning:
        change_running.push_back(f.config);
        break;
      default:
        break;
    }
  }
  // Returns before Serve, so the operation is not carried out: an edit-config that hangs leaves
  // the datastore alone. Delayed and dropped replies do go on to Serve.
  if (r.hang || r.wire) return r;

  // The reply is built in r.text in one go (replies can be tens of megabytes):
  // envelope, warnings, then the body; errors replace all of it.
  r.text = ReplyOpen(rpc);
  for (const RpcError& w : warnings) AppendRpcError(r.text, w);
  // An injected error skips Serve altogether, so a request that is answered with one has changed
  // nothing.
  if (errors.empty()) {
    if (auto served = Serve(op_name, op, empty_data, r.text); !served) {
      errors.push_back(served.error());
    } else {
      // Set only when the operation succeeded; after an error the session stays open.
      r.close = op_name == "close-session" || drop_after;
      // Done after the operation was served, so a get-config reply still shows the state before
      // the change, while the next read sees the new one.
      if (!change_running.empty()) ChangeRunning(change_running);
    }
  }

  if (!errors.empty()) {
    // The warnings already written to r.text are lost when it is replaced, so they are added again
    // behind the errors. One error and one warning give two rpc-error elements, the error first.
    errors.insert(errors.end(), warnings.begin(), warnings.end());
    r.text = ErrorReply(rpc, errors);
  } else {
    r.text += "</rpc-reply>";
  }
  // Replaces the finished reply with one whose qos, qosIfQoss and rpc-reply elements are never
  // closed. The operation has already run by now, so an edit can be in effect although its reply
  // is unreadable.
  if (malformed) {
    r.text = ReplyOpen(rpc) + "<data><qos xmlns=\"" + std::string(kNsQos) + "\"><qosIfQoss></data>";
  }
  return r;
}

void ServeSession(Switch& sw, Stream& stream, const Context& ctx) {
  Engine engine(sw);
  // However the session ends, its locks and its unconfirmed commit go with it.
  struct Ender {
    // The guard is declared after the engine and so destroyed before it, which keeps this
    // reference valid when End runs on any return path.
    Engine& engine;
    ~Ender() { engine.End(); }
  } ender{engine};
  // Both hellos use end-of-message framing; chunks can start only after the client's hello has
  // been accepted.
  FrameReader reader(Framing::kEndOfMessage);
  bool hung = false;
  // Sends one reply; false when the session is over.
  auto send = [&](const Reply& r, Framing framing) {
    if (r.hang) {
      // Returns true so that the session stays open: the peer sees a live connection that does not
      // answer.
      hung = true;
      return true;
    }
    if (r.delay.count() > 0 && ctx.WaitFor(r.delay)) return false;
    if (r.wire) {
      // Until the message ends, or for ever: until the peer goes away.
      while (auto piece = r.wire()) {
        if (ctx.done() || !stream.Write(*piece)) return false;
      }
      return !r.close;
    }
    std::string framed = framing == Framing::kChunked
                             ? EncodeChunked(r.text, sw.config().chunk_size)
                             : EncodeEndOfMessage(r.text);
    // Half of the framed bytes go out before the shutdown, so the peer is left with an incomplete
    // message: of 200 bytes it gets 100.
    if (r.drop) {
      (void)stream.Write(std::string_view(framed).substr(0, framed.size() / 2));
      stream.Shutdown();
      return false;
    }
    return stream.Write(framed).has_value() && !r.close;
  };

  // The switch sends its hello without waiting for the client's.
  if (!send(engine.Hello(), Framing::kEndOfMessage)) return;
  bool hello_done = false;
  std::vector<char> buf(1 << 16);
  while (!ctx.done()) {
    auto n = stream.Read(buf.data(), buf.size());
    // A read error and the end of the stream both finish the session.
    if (!n || *n == 0) return;
    if (hung) continue;  // a hung switch reads on but never answers
    reader.Feed(std::string_view(buf.data(), *n));
    // One read may bring several messages or just part of one. Next therefore runs until it has no
    // complete message left, and the reader keeps the rest for the next Feed.
    for (;;) {
      auto msg = reader.Next();
      if (!msg) return;  // broken framing: drop the session
      if (!*msg) break;
      if (!hello_done) {
        if (!engine.AcceptClientHello(**msg)) return;
        hello_done = true;
        // Has to happen before the next call of Next, because the same read may already contain an
        // rpc in chunked framing right behind the hello.
        if (engine.chunked()) reader.SetFraming(Framing::kChunked);
        continue;
      }
      if (!send(engine.Handle(**msg),
                engine.chunked() ? Framing::kChunked : Framing::kEndOfMessage))
        return;
      // Messages already buffered behind the one that hung stay unanswered too.
      if (hung) break;
    }
  }
}

}  // namespace qos::switchsim
