/*
 * Opens a NETCONF session to a switch and runs raw reads, edits and the version query on it.
 * NewNetconfManager dials, lets NetconfSession exchange hellos over the transport, and hands the
 * session to the manager, which owns it from then on. An operation builds its request XML, sends
 * it through CallOn and checks the reply for its data or its ok. Close drops the session, after
 * which these operations fail with an error.
 */
#include "netconf/manager.h"

#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "base/metrics_hooks.h"
#include "base/strf.h"
#include "log/logger.h"
#include "netconf/namespaces.h"
#include "netconf/op_results.h"
#include "netconf/reply_reader.h"
#include "netconf/requests.h"
#include "netconf/session.h"
#include "netconf/ssh_transport.h"

namespace qos {

NetconfManager::NetconfManager(std::unique_ptr<NetconfSession> session, std::string host)
    : session_(std::move(session)), host_(std::move(host)) {}

NetconfManager::~NetconfManager() { Close(); }

// May be called more than once: the destructor calls it again after an explicit Close and finds no
// session left.
void NetconfManager::Close() {
  if (!session_) return;
  (void)session_->Close();
  // The null pointer is what CallOn tests, so later operations fail cleanly instead of reaching a
  // closed session.
  session_.reset();
}

namespace {

// The one place where the raw operations meet a closed session; they pass session_.get() without
// testing it. A null reader means that the caller wants only the reply itself.
Result<RpcReply> CallOn(NetconfSession* session, const std::string& operation,
                        std::shared_ptr<DataReader> reader = nullptr) {
  if (!session) return Fail(Error("netconf session is closed"));
  return session->Call(operation, std::move(reader));
}

// Empty text means no filter at all. That differs from an empty filter element, which in NETCONF
// selects nothing.
std::optional<Filter> SubtreeFilter(const std::string& inner) {
  if (inner.empty()) return std::nullopt;
  return Filter{.inner = inner};
}

}  // namespace

Result<std::string> NetconfManager::Get(const std::string& filter_inner) {
  auto reply = CallOn(session_.get(), RequestXml(GetReq{.filter = SubtreeFilter(filter_inner)}));
  if (!reply) return Fail(reply.error());
  return DataContent(std::move(*reply));
}

Result<std::string> NetconfManager::GetConfig(const std::string& filter_inner) {
  auto reply =
      CallOn(session_.get(), RequestXml(GetConfigReq{.filter = SubtreeFilter(filter_inner)}));
  if (!reply) return Fail(reply.error());
  return DataContent(std::move(*reply));
}

DataReply NetconfManager::Read(const std::string& request, std::shared_ptr<DataReader> reader) {
  // The reader is copied here, not moved, because the DataReply built below must hold the same
  // object that the call was given.
  auto reply = CallOn(session_.get(), request, reader);
  if (!reply) return DataReply(Fail(reply.error()));
  auto data = DataChild(*reply);
  if (!data) return DataReply(Fail(data.error()));
  // The content is held as offsets, not as a view, so it still fits after the text is moved into
  // the DataReply.
  const XmlChild& d = **data;
  return DataReply(std::move(reply->text), d.content_begin, d.content_end, std::move(reader));
}

DataReply NetconfManager::ReadGet(const std::string& filter_inner,
                                  std::shared_ptr<DataReader> reader) {
  return Read(RequestXml(GetReq{.filter = SubtreeFilter(filter_inner)}), std::move(reader));
}

DataReply NetconfManager::ReadGetConfig(const std::string& filter_inner,
                                        std::shared_ptr<DataReader> reader) {
  return Read(RequestXml(GetConfigReq{.filter = SubtreeFilter(filter_inner)}), std::move(reader));
}

Result<void> NetconfManager::EditConfig(const std::string& config_inner) {
  // Merge leaves alone the configuration that config_inner does not mention. The target is read at
  // each call, so SetEditTarget acts from the next edit on.
  EditConfigReq req{.target = std::string(DatastoreName(edit_target_)),
                    .default_operation = std::string(kMergeStrategyMerge),
                    .config = config_inner};
  auto reply = CallOn(session_.get(), RequestXml(req));
  if (!reply) return Fail(reply.error());
  if (auto ok = EditReplyResult(*reply); !ok) return Fail(ok.error());
  // Reached only after the switch has confirmed the edit, so refused or failed edits are not
  // counted as changes.
  metrics::CountSwitchChange(host_);
  return Ok();
}

Result<std::string> NetconfManager::GetDeviceVersion() {
  const std::string filter =
      Strf("<system xmlns=\"%s\"><systemInfo><productVer/></systemInfo></system>", kNsSystem);
  // The top element is the System record itself: systemInfo, then productVer.
  const DataReply reply =
      ReadGet(filter, std::make_shared<EntriesReader<System>>(std::span<const std::string_view>()));
  // A reference into `reply`, which must therefore live until the decode error below has been
  // built from it.
  const auto& data = reply.content();
  if (!data) {
    if (!IsCallAbandoned(data.error()))
      Std().Errorf("Failed to get GetDeviceVersion: %s", data.error());
    return Fail(data.error());
  }
  // The empty path is the one given to the EntriesReader above; the two have to agree.
  auto sys = reply.Entries<System>({});
  if (!sys) return Fail(MakeError("xml decode: %w, raw: %s", sys.error(), *data));
  // An empty entry list gives an empty version string and no error, so callers must expect "".
  return sys->empty() ? std::string() : sys->front().system_info.product_ver;
}

Result<std::unique_ptr<NetconfManager>> NewNetconfManager(const std::string& host, int64_t port,
                                                          const std::string& username,
                                                          const std::string& password,
                                                          const NetconfOptions& opts,
                                                          const Context& ctx) {
  auto transport = DialSsh(SshDialOptions{.host = host,
                                          .port = port,
                                          .username = username,
                                          .password = password,
                                          .known_hosts_file = opts.known_hosts_file,
                                          .timeout = opts.dial_timeout},
                           ctx);
  if (!transport) {
    // Each attempt is counted once, as a dial error, a hello error or a success. An abandoned
    // attempt is counted as well; only its log line is left out.
    metrics::CountNetconfSession(host, metrics::SessionResult::kDialError);
    if (!IsCallAbandoned(transport.error())) Std().Errorf("Failed to dial: %s", transport.error());
    return Fail(MakeError("拨号/握手失败: %w", transport.error()));
  }
  // Zero or a negative setting selects the SessionLimits default: 0 gives the fallback, 4096 gives
  // 4096. Testing before the cast matters, because a negative number would turn into a huge
  // unsigned bound.
  auto bound = [](int64_t configured, std::size_t fallback) {
    return configured > 0 ? static_cast<std::size_t>(configured) : fallback;
  };
  const SessionLimits defaults;
  const SessionLimits limits{.max_hello = bound(opts.max_hello_bytes, defaults.max_hello),
                             .max_message = bound(opts.max_message_bytes, defaults.max_message)};
  // The transport moves into the session here, so nothing below may use it.
  auto session = NetconfSession::Open(std::move(*transport), opts.rpc_timeout, limits, ctx);
  if (!session) {
    metrics::CountNetconfSession(host, metrics::SessionResult::kHelloError);
    if (!IsCallAbandoned(session.error()))
      Std().Errorf("Failed to open session: %s", session.error());
    return Fail(MakeError("连接失败: %w", session.error()));
  }
  metrics::CountNetconfSession(host, metrics::SessionResult::kOk);
  return std::make_unique<NetconfManager>(std::move(*session), host);
}

}  // namespace qos
