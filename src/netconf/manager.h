// One open NETCONF session to one switch, and the device operations on it.
//
// A manager is used by one thread at a time (the task step that opened it) and
// closed by that step on every way out. The session's own reader thread hands
// each reply to the call waiting for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netconf/namespaces.h"  // for the filters the raw calls take
#include "netconf/records.h"
#include "netconf/transaction_ops.h"
#include "netconf/transport.h"  // CallAbandoned, IsCallAbandoned

namespace qos {

class NetconfSession;  // transport, framing and rpc matching (session.h)
class DataReader;      // xml_scan.h
class DataReply;       // op_results.h

struct NetconfOptions {
  std::string known_hosts_file = "../conf/known_hosts";
  std::chrono::milliseconds rpc_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds dial_timeout = std::chrono::seconds(10);
  // Largest message and largest hello accepted from the switch (bytes).
  int64_t max_message_bytes = int64_t{256} << 20;
  int64_t max_hello_bytes = int64_t{1} << 20;
};

class NetconfManager {
 public:
  ~NetconfManager();  // closes the session if still open
  NetconfManager(const NetconfManager&) = delete;
  NetconfManager& operator=(const NetconfManager&) = delete;

  // Sends close-session, waits for its reply, closes SSH. Errors ignored.
  void Close();

  // Raw calls: the filter/config text is inserted verbatim. Get and GetConfig
  // return the content of <data> as text (empty for an empty data).
  Result<std::string> Get(const std::string& filter_inner);
  Result<std::string> GetConfig(const std::string& filter_inner);
  Result<void> EditConfig(const std::string& config_inner);  // EditTarget(), merge

  // Where EditConfig and every Set/Remove operation below write: running
  // (the default) or the candidate, with the same payloads.
  void SetEditTarget(Datastore target) { edit_target_ = target; }
  Datastore EditTarget() const { return edit_target_; }

  // Transactions (transaction_ops.cc): each fails with the switch's
  // rpc-error as a call shows it, or the session's failure; none logs.
  // Lock fails only when the switch's answer is not a lock's; a refusal it
  // explains (held, dirty candidate) is a LockOutcome.
  Result<LockOutcome> Lock(Datastore target);
  Result<void> Unlock(Datastore target);
  Result<void> Validate(Datastore source);
  Result<void> Commit(const CommitOptions& options = {});
  Result<void> CancelCommit(const std::string& persist_id = {});  // persist-id: 1.1 only
  Result<void> DiscardChanges();
  // What the switch's hello offered (all false once the session is closed).
  SwitchCapabilities Capabilities() const;
  // Whether the session still works (false once closed or broken).
  bool IsOpen() const;

  Result<std::string> GetDeviceVersion();

  // QoS configuration.
  Result<std::vector<InterfaceDs>> GetInterfaceDsLevel();
  Result<void> SetInterfacesDsLevel(const std::vector<IfNameDsConfig>& idata);
  Result<std::vector<QosIfLr>> GetInterfacesQosLr();
  Result<void> SetInterfacesQosLr(const std::vector<IfNameLimitConfig>& idata);
  Result<std::vector<QosGlobalPolicyApply>> GetGlobalTrafficPolicy();
  Result<void> SetGlobalTrafficPolicy(const std::vector<QosGlobalPolicyApply>& policies);
  Result<void> RemoveGlobalTrafficPolicy(const std::vector<QosGlobalPolicyApply>& policies);

  // ARP, MAC and ACL.
  Result<std::vector<ArpTable>> GetArpTable(const std::string& ip_addr);
  Result<std::vector<ArpTable6850>> GetArpTableForSwitch6850(const std::string& ip_addr);
  Result<std::vector<MacAddressTable>> GetMacAddress(const std::string& mac_address);
  Result<std::vector<AclRuleAdv4>> GetIpv4AclGroup();
  Result<std::vector<AclRuleAdv6>> GetIpv6AclGroup();
  Result<void> SetIpv4AclRules(const std::string& acl_num_or_name,
                               const std::vector<std::string>& ipv4_list);
  Result<void> RemoveIpv4AclRules(const std::string& acl_num_or_name,
                                  const std::vector<AclRuleAdv4>& ipv4_list);
  Result<void> SetIpv6AclRules(const std::string& acl_num_or_name,
                               const std::vector<std::string>& ipv6_list);
  Result<void> RemoveIpv6AclRules(const std::string& acl_num_or_name,
                                  const std::vector<AclRuleAdv6>& ipv6_list);

  // host: the switch's address, for the metrics ("" when not known).
  explicit NetconfManager(std::unique_ptr<NetconfSession> session, std::string host = {});

 private:
  // A get (or get-config) whose reply's <data> reader reads as the session
  // scans the reply: one pass over it. The reply or the call's failure, as
  // the read operations take it.
  DataReply ReadGet(const std::string& filter_inner, std::shared_ptr<DataReader> reader);
  DataReply ReadGetConfig(const std::string& filter_inner, std::shared_ptr<DataReader> reader);
  DataReply Read(const std::string& request, std::shared_ptr<DataReader> reader);

  std::unique_ptr<NetconfSession> session_;
  std::string host_;
  Datastore edit_target_ = Datastore::kRunning;
};

// Dials host:port over SSH (password auth, host key checked against
// opts.knownHostsFile), opens the "netconf" subsystem and exchanges hellos.
// Errors: "拨号/握手失败: %w" (dial, SSH, host key, subsystem) and
// "连接失败: %w" (hello), each also logged on the main log.
//
// The session is bound to ctx (a firing's deadline): the dial, the hello and
// every call end when it ends, with CallAbandoned's error and no main-log
// line, and nothing is sent after that.
Result<std::unique_ptr<NetconfManager>> NewNetconfManager(
    const std::string& host, int64_t port, const std::string& username, const std::string& password,
    const NetconfOptions& opts = {}, const Context& ctx = Context::Background());

}  // namespace qos
