// The IP-MAC collection task: reads the core switch's ARP table and the access
// switches' MAC tables, keeps the hosts of interest and reports IP/MAC/port
// triples to the central server. Every line goes to the "collectorTask" log.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "alert/dingtalk.h"
#include "api/json_codec.h"
#include "api/records.h"
#include "http/client.h"
#include "log/logger.h"
#include "tasks/ip_mac_filters.h"
#include "tasks/qos_task.h"

namespace qos {
namespace {

constexpr const char* kAlertTitle = "Qos上报任务";
constexpr const char* kModuleInitNetconf = "CollectorTask Init NetConf";
constexpr const char* kModuleUpload = "CollectorTask Upload Info";

Logger& taskLog() { return WithTask("collectorTask"); }

// Closes a session when the step that opened it leaves, by whatever way.
class SessionGuard {
 public:
  explicit SessionGuard(NetconfManager* m) : m_(m) {}
  ~SessionGuard() { Close(); }
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;
  void Close() {
    if (m_) m_->Close();
    m_ = nullptr;
  }

 private:
  NetconfManager* m_;
};

void logIpMacInfo(const std::vector<IpMacInfo>& infos) {
  for (const IpMacInfo& info : infos) taskLog().Infof("GetIpMacInfo Task IP-MAC Info: %+v", info);
}

// Encodes the report once; the same text is logged and posted. A failed post
// raises an alert without a switch address and is logged; it does not fail the
// run. Returns an error only when the report cannot be encoded.
MaybeError postReport(const QosTask& task, const Context& ctx, const std::string& kgName,
                      std::vector<SwitchMac> switches) {
  PostIpMac report{kgName, std::move(switches)};
  Result<std::string> text = EncodeJson(report);
  if (!text) return Errorf("kgName: %s, PostIpMacInfo marshal postData failed: %w", kgName, text.error());
  taskLog().Infof("PostIpMacInfo to server for %s", *text);
  const std::string url = task.Cfg.SwitchQosServer_.Url + kPathReportSwitchInterfaceInfo;
  if (MaybeError err = DoPOST(url, *text, nullptr, nullptr, &ctx)) {
    SendDingTalkNotificationFormat(task.Cfg, kAlertTitle, kModuleUpload, kgName, "", err->text());
    taskLog().Errorf("post ipMacInfo failed: %s", err->text());
  }
  return std::nullopt;
}

// Reads the ARP table in the release's layout, sorting every entry into the
// core switch's own hosts and the MAC-to-IP map.
template <class Entry>
MaybeError sortCoreArp(const Result<std::vector<Entry>>& entries, CoreArp& out) {
  if (!entries) return entries.error();
  for (const Entry& e : *entries) {
    taskLog().Infof("GetIpMacInfo Task core switch arp Info:%+v", e);
    SortCoreArpEntry(e, out);
  }
  return std::nullopt;
}

}  // namespace

MaybeError QosTask::GetIpMacInfo(const Context& timeOutCtx) {
  const std::string& kgName = Cfg.NetConfUserConfig_.KgGroup;
  taskLog().Infof("GetIpMacInfo Task starting for %s", kgName);

  std::vector<KgSwitchInfo> infos;
  const GetIpMacInfoReq req{kgName};
  if (MaybeError err = DoPOST(Cfg.SwitchQosServer_.Url + kPathGetHighGb, req, nullptr, &infos, &timeOutCtx)) {
    taskLog().Errorf("api request for velmark/get_high_gb error: %v", *err);
    return std::nullopt;
  }
  if (infos.empty()) {
    taskLog().Errorf("api request for velmark/get_high_gb no data");
    return std::nullopt;
  }
  if (timeOutCtx.done()) return std::nullopt;

  std::vector<Switch> switches;
  switches.reserve(infos.size());
  for (const KgSwitchInfo& info : infos) switches.push_back(SwitchFromKgSwitchInfo(info));
  taskLog().Infof("GetIpMacInfo Task starting confSwitches %+v", switches);

  MaybeError err = switches.size() == 1 ? handleSingleCoreArchitecture(timeOutCtx, switches[0], kgName)
                                        : handleDualCoreArchitecture(timeOutCtx, switches, kgName);
  if (timeOutCtx.done()) return std::nullopt;
  if (err) {
    taskLog().Errorf("GetIpMacInfo Task failed for %s: %v", kgName, *err);
  } else {
    taskLog().Infof("GetIpMacInfo Task ending for %s", kgName);
  }
  return std::nullopt;
}

MaybeError QosTask::handleSingleCoreArchitecture(const Context& timeOutCtx, const Switch& sw,
                                                 const std::string& kgName) {
  auto mgr = initNetconfManager(sw.Swip);
  if (!mgr) {
    SendDingTalkNotificationFormat(Cfg, kAlertTitle, kModuleInitNetconf, kgName, sw.Swip, mgr.error().text());
    return Errorf("kgName: %s,init NetConf manager %s failed: %w", kgName, sw.Swip, mgr.error());
  }
  SessionGuard session(mgr->get());
  NetconfManager& m = **mgr;
  if (timeOutCtx.done()) return std::nullopt;

  Result<std::string> release = m.GetDeviceVersion();
  if (!release) return Errorf("kgName: %s, GetSwitchVersion %s failed: %w", kgName, sw.Swip, release.error());
  taskLog().Infof("GetIpMacInfo Task switch:%s get version: %s", sw.SwitchName, *release);

  SwitchMac report{sw.Swip, sw.SwitchType, sw.SwitchName, std::nullopt};
  switch (ArpLayoutForRelease(*release)) {
    case ArpLayout::kCommon: {
      auto entries = m.GetArpTable("");
      if (!entries) return Errorf("kgName: %s, GetArpTable %s failed: %w", kgName, sw.Swip, entries.error());
      report.Interfaces = SingleSwitchHosts(*entries);
      break;
    }
    case ArpLayout::kCe6850: {
      auto entries = m.GetArpTableForSwitch6850("");
      if (!entries) return Errorf("kgName: %s, GetArpTable %s failed: %w", kgName, sw.Swip, entries.error());
      report.Interfaces = SingleSwitchHosts(*entries);
      break;
    }
    case ArpLayout::kNone:
      break;  // no table read; interfaces stay unset (null in the report)
  }
  if (timeOutCtx.done()) return std::nullopt;

  if (report.Interfaces) logIpMacInfo(*report.Interfaces);
  std::vector<SwitchMac> switches;
  switches.push_back(std::move(report));
  return postReport(*this, timeOutCtx, kgName, std::move(switches));
}

MaybeError QosTask::handleDualCoreArchitecture(const Context& timeOutCtx, const std::vector<Switch>& switches,
                                               const std::string& kgName) {
  // The last switch marked "core" is the core switch. Without one the address
  // is empty, which the session layer refuses: that is the connection-failure
  // path below.
  Switch core;
  for (const Switch& sw : switches) {
    if (sw.SwitchType == "core") core = sw;
  }

  auto mgr = initNetconfManager(core.Swip);
  if (!mgr) {
    SendDingTalkNotificationFormat(Cfg, kAlertTitle, kModuleInitNetconf, kgName, core.Swip, mgr.error().text());
    return Errorf("kgName: %s ,init NetConf manager %s failed: %w", kgName, core.Swip, mgr.error());
  }
  SessionGuard session(mgr->get());
  NetconfManager& m = **mgr;

  Result<std::string> release = m.GetDeviceVersion();
  taskLog().Infof("GetIpMacInfo Task switch:%s get version: %s", core.SwitchName,
                  release ? *release : std::string());
  if (!release) return Errorf("kgName: %s, GetDeviceVersion failed: %w", kgName, release.error());
  if (timeOutCtx.done()) return std::nullopt;

  CoreArp coreArp;
  MaybeError arpErr;
  switch (ArpLayoutForRelease(*release)) {
    case ArpLayout::kCommon:
      arpErr = sortCoreArp(m.GetArpTable(""), coreArp);
      break;
    case ArpLayout::kCe6850:
      arpErr = sortCoreArp(m.GetArpTableForSwitch6850(""), coreArp);
      break;
    case ArpLayout::kNone:
      break;  // nothing read: the core's list and the map stay empty
  }
  if (arpErr) return arpErr;

  std::vector<SwitchMac> report;
  report.push_back(SwitchMac{core.Swip, core.SwitchType, core.SwitchName, std::move(coreArp.own)});
  for (const auto& [mac, ip] : coreArp.ipByMac) {
    taskLog().Infof("GetIpMacInfo Task coreIpMacMap Info: ip:%s mac: %s", ip, mac);
  }

  for (const Switch& sw : switches) {
    if (sw.SwitchType != "access") continue;
    auto entries = getMacAddressTable(kgName, sw);
    if (!entries) return Errorf("get MAC address table from access switch failed: %w", entries.error());
    for (const MacAddressTable& e : *entries) taskLog().Infof("%s switch GetIpMacInfo : %+v", sw.Swip, e);
    report.push_back(SwitchMac{sw.Swip, sw.SwitchType, sw.SwitchName,
                               JoinAccessMacEntries(*entries, coreArp.ipByMac)});
  }
  if (timeOutCtx.done()) return std::nullopt;

  return postReport(*this, timeOutCtx, kgName, std::move(report));
}

Result<std::vector<MacAddressTable>> QosTask::getMacAddressTable(const std::string& kgName, const Switch& sw) {
  auto mgr = initNetconfManager(sw.Swip);
  if (!mgr) {
    SendDingTalkNotificationFormat(Cfg, kAlertTitle, kModuleInitNetconf, kgName, sw.Swip, mgr.error().text());
    return Fail(Errorf("kgName: %s ,init NetConf manager %s failed: %w", kgName, sw.Swip, mgr.error()));
  }
  SessionGuard session(mgr->get());
  auto entries = (*mgr)->GetMacAddress("");
  if (!entries) return Fail(Errorf("kgName: %s,GetMacAddress %s failed: %w", kgName, sw.Swip, entries.error()));
  session.Close();
  return entries;
}

}  // namespace qos
