/*
 * Collects which IP and MAC addresses sit behind the group's switches and posts them to the server
 * as one report. A run fetches the switch list, then takes one of two paths: a lone switch is
 * reported from its own ARP table, while in a larger group the core switch's ARP table supplies
 * the MAC-to-IP map that the access switches' MAC tables are joined with. The core must therefore
 * be read before the join. Both paths end in the same posting step, and their errors come back to
 * the run, which logs them and still returns success.
 */
#include "tasks/qos_collector_task.h"

#include <memory>
#include <utility>
#include <vector>

#include "api/json_codec.h"
#include "base/ordered_steps.h"
#include "http/client.h"
#include "tasks/ip_mac_filters.h"

namespace qos {
namespace {

constexpr const char* kAlertTitle = "Qos上报任务";
constexpr const char* kModuleInitNetconf = "CollectorTask Init NetConf";
constexpr const char* kModuleUpload = "CollectorTask Upload Info";

// Reads the ARP table in the release's layout, sorting every entry into the
// core switch's own hosts and the MAC-to-IP map.
template <class Entry>
Result<void> SortCoreArp(Logger& log, const Result<std::vector<Entry>>& entries, CoreArp& out) {
  // A failed read is passed on unchanged, with out untouched.
  if (!entries) return Fail(entries.error());
  for (const Entry& e : *entries) {
    log.Infof("GetIpMacInfo Task core switch arp Info:%+v", e);
    SortCoreArpEntry(e, out);
  }
  return Ok();
}

}  // namespace

Result<void> QosCollectorTask::Fire(const Firing& f) {
  return QosCollectorTask(f.tc).Run(f.deadline);
}

QosCollectorTask::QosCollectorTask(const TaskContext& tc)
    : tc_(tc), log_(WithTask("collectorTask")), fail_(tc, log_, kAlertTitle) {}

// Returns success on every path: failures are logged here or alerted further down, and do not
// reach the caller as an error.
Result<void> QosCollectorTask::Run(const Context& deadline) {
  const std::string& kg_name = tc_.kg_group();
  log_.Infof("GetIpMacInfo Task starting for %s", kg_name);

  std::vector<KgSwitchInfo> infos;
  const GetIpMacInfoReq req{kg_name};
  if (auto done = DoPost(tc_.Url(kPathGetHighGb), req, nullptr, &infos, &deadline); !done) {
    fail_.Log("", done.error(), "api request for velmark/get_high_gb error: %v", done.error());
    return Ok();
  }
  if (infos.empty()) {
    fail_.Log("", Error("api request for velmark/get_high_gb no data"),
              "api request for velmark/get_high_gb no data");
    return Ok();
  }
  // The deadline is tested again between the slow steps below. Passing it ends the run quietly,
  // with success and without a report.
  if (deadline.done()) return Ok();

  std::vector<Switch> switches;
  switches.reserve(infos.size());
  for (const KgSwitchInfo& info : infos) switches.push_back(SwitchFromKgSwitchInfo(info));
  log_.Infof("GetIpMacInfo Task starting confSwitches %+v", switches);

  // The number of switches alone decides the path. A single switch takes the SingleCore path
  // whatever its type, even one marked "access".
  Result<void> ran = switches.size() == 1 ? SingleCore(deadline, switches[0], kg_name)
                                          : CoreWithAccess(deadline, switches, kg_name);
  // Tested before the result, so an error that comes back after the deadline has passed gets no
  // log line here.
  if (deadline.done()) return Ok();
  if (!ran) {
    fail_.Log("", ran.error(), "GetIpMacInfo Task failed for %s: %v", kg_name, ran.error());
  } else {
    log_.Infof("GetIpMacInfo Task ending for %s", kg_name);
  }
  return Ok();
}

Result<void> QosCollectorTask::SingleCore(const Context& deadline, const Switch& sw,
                                          const std::string& kg_name) {
  auto mgr = tc_.Open(sw.swip);
  if (!mgr) {
    fail_.Alert(kModuleInitNetconf, kg_name, sw.swip, mgr.error());
    return Fail(
        MakeError("kgName: %s,init NetConf manager %s failed: %w", kg_name, sw.swip, mgr.error()));
  }
  // m refers to the manager that mgr owns, so mgr has to stay alive until the last table is read.
  NetconfManager& m = **mgr;
  if (deadline.done()) return Ok();

  Result<std::string> release = m.GetDeviceVersion();
  // Unlike a failed connection, a failed version or table read raises no alert here; it is
  // returned, and Run logs it.
  if (!release)
    return Fail(
        MakeError("kgName: %s, GetSwitchVersion %s failed: %w", kg_name, sw.swip, release.error()));
  log_.Infof("GetIpMacInfo Task switch:%s get version: %s", sw.switch_name, *release);

  // The interfaces start unset, which differs from an empty list: unset means no table was read,
  // empty means a table was read and gave no hosts.
  SwitchMac report{sw.swip, sw.switch_type, sw.switch_name, std::nullopt};
  // The release decides which of two table formats the switch is asked for. The entry types
  // differ, but both are reduced to the same host list.
  switch (ArpLayoutForRelease(*release)) {
    case ArpLayout::kCommon: {
      auto entries = m.GetArpTable("");
      if (!entries)
        return Fail(
            MakeError("kgName: %s, GetArpTable %s failed: %w", kg_name, sw.swip, entries.error()));
      report.interfaces = SingleSwitchHosts(*entries);
      break;
    }
    case ArpLayout::kCe6850: {
      auto entries = m.GetArpTableForSwitch6850("");
      if (!entries)
        return Fail(
            MakeError("kgName: %s, GetArpTable %s failed: %w", kg_name, sw.swip, entries.error()));
      report.interfaces = SingleSwitchHosts(*entries);
      break;
    }
    case ArpLayout::kNone:
      break;  // no table read; interfaces stay unset (null in the report)
  }
  if (deadline.done()) return Ok();

  if (report.interfaces)
    for (const IpMacInfo& info : *report.interfaces)
      log_.Infof("GetIpMacInfo Task IP-MAC Info: %+v", info);
  std::vector<SwitchMac> switches;
  // report is moved from here, so the host lines above have to be logged first.
  switches.push_back(std::move(report));
  return PostReport(deadline, kg_name, std::move(switches));
}

Result<void> QosCollectorTask::CoreWithAccess(const Context& deadline,
                                              const std::vector<Switch>& switches,
                                              const std::string& kg_name) {
  // The last switch marked "core" is the core switch. Without one the address
  // is empty, which the session layer refuses: that is the connection-failure
  // path below.
  Switch core;
  for (const Switch& sw : switches) {
    if (sw.switch_type == "core") core = sw;
  }

  auto mgr = tc_.Open(core.swip);
  if (!mgr) {
    fail_.Alert(kModuleInitNetconf, kg_name, core.swip, mgr.error());
    return Fail(MakeError("kgName: %s ,init NetConf manager %s failed: %w", kg_name, core.swip,
                          mgr.error()));
  }
  NetconfManager& m = **mgr;

  Result<std::string> release = m.GetDeviceVersion();
  // Logged before the error test, so a failed version read leaves a line with an empty version
  // ahead of the error.
  log_.Infof("GetIpMacInfo Task switch:%s get version: %s", core.switch_name,
             release ? *release : std::string());
  if (!release)
    return Fail(MakeError("kgName: %s, GetDeviceVersion failed: %w", kg_name, release.error()));
  if (deadline.done()) return Ok();

  // Filled by one pass over the core's ARP table: own goes into the core's report entry, and
  // ip_by_mac stays here for the joins below.
  CoreArp core_arp;
  Result<void> sorted;
  switch (ArpLayoutForRelease(*release)) {
    case ArpLayout::kCommon:
      sorted = SortCoreArp(log_, m.GetArpTable(""), core_arp);
      break;
    case ArpLayout::kCe6850:
      sorted = SortCoreArp(log_, m.GetArpTableForSwitch6850(""), core_arp);
      break;
    case ArpLayout::kNone:
      break;  // nothing read: the core's list and the map stay empty
  }
  // Also passes when no table was read. The access switches are then still read, and joined with
  // an empty map.
  if (!sorted) return sorted;

  std::vector<SwitchMac> report;
  // The core's entry comes first in the report. Only own is moved out of core_arp; ip_by_mac is
  // still needed and must stay intact until the last join.
  report.push_back(
      SwitchMac{core.swip, core.switch_type, core.switch_name, std::move(core_arp.own)});
  for (const auto& [mac, ip] : core_arp.ip_by_mac) {
    log_.Infof("GetIpMacInfo Task coreIpMacMap Info: ip:%s mac: %s", ip, mac);
  }

  // The access switches' tables are read one after another, or with
  // maxParallelSessions several at once; either way they are logged and
  // reported in the server's order, and the first failure in that order ends
  // the run (reads still in flight finish, their tables unused).
  std::vector<const Switch*> access;
  // The pointers refer to the caller's vector, which outlives the reads. A switch that is neither
  // the chosen core nor marked "access" does not appear in the report, and that includes an
  // earlier one marked "core".
  for (const Switch& sw : switches)
    if (sw.switch_type == "access") access.push_back(&sw);
  Result<void> joined;
  // The first callback only reads, and may run for several switches at once. Changes to report and
  // joined belong in the second, which takes the results in order; moving them into the first
  // would lose that order.
  RunInOrder(
      access.size(), tc_.parallel_sessions(),
      [&](size_t i) { return ReadMacTable(kg_name, *access[i]); },
      [&](size_t i, Result<std::vector<MacAddressTable>> entries) {
        const Switch& sw = *access[i];
        if (!entries) {
          joined = Fail(
              MakeError("get MAC address table from access switch failed: %w", entries.error()));
          // Returning false stops the sequence. With access switches A, B and C and a failure on
          // B, A's entry is already in report, but joined holds the error and nothing is posted.
          return false;
        }
        for (const MacAddressTable& e : *entries)
          log_.Infof("%s switch GetIpMacInfo : %+v", sw.swip, e);
        // Each MAC entry gets its IP through the core's map, since the MAC table read from an
        // access switch is joined here with addresses that only the core's ARP table supplied.
        report.push_back(SwitchMac{sw.swip, sw.switch_type, sw.switch_name,
                                   JoinAccessMacEntries(*entries, core_arp.ip_by_mac)});
        return true;
      });
  if (!joined) return joined;
  if (deadline.done()) return Ok();

  return PostReport(deadline, kg_name, std::move(report));
}

// May run on several threads at once, so the session and the entries are local to the call. Of the
// members it uses only tc_ and fail_; any new shared state would need its own protection.
Result<std::vector<MacAddressTable>> QosCollectorTask::ReadMacTable(const std::string& kg_name,
                                                                    const Switch& sw) {
  auto mgr = tc_.Open(sw.swip);
  if (!mgr) {
    // The alert is raised at once, from within the read, so it can come from a switch whose result
    // is never used because an earlier one failed.
    fail_.Alert(kModuleInitNetconf, kg_name, sw.swip, mgr.error());
    return Fail(
        MakeError("kgName: %s ,init NetConf manager %s failed: %w", kg_name, sw.swip, mgr.error()));
  }
  auto entries = (*mgr)->GetMacAddress("");
  if (!entries)
    return Fail(
        MakeError("kgName: %s,GetMacAddress %s failed: %w", kg_name, sw.swip, entries.error()));
  return entries;
}

// Encodes the report once; the same text is logged and posted. A failed post
// raises an alert without a switch address and is logged; it does not fail the
// run. Returns an error only when the report cannot be encoded.
Result<void> QosCollectorTask::PostReport(const Context& ctx, const std::string& kg_name,
                                          std::vector<SwitchMac> switches) {
  PostIpMac report{kg_name, std::move(switches)};
  // Encoding comes before any sending, so a report that cannot be encoded is neither logged nor
  // posted, and its error reaches Run.
  Result<std::string> text = EncodeJson(report);
  if (!text)
    return Fail(
        MakeError("kgName: %s, PostIpMacInfo marshal postData failed: %w", kg_name, text.error()));
  log_.Infof("PostIpMacInfo to server for %s", *text);
  // The post is bound by the run's deadline, which is passed in as ctx.
  if (auto done = tc_.fx.Post(tc_.Url(kPathReportSwitchInterfaceInfo), *text, ctx); !done) {
    fail_.AlertThenLog(kModuleUpload, kg_name, "", done.error(), "post ipMacInfo failed: %s",
                       done.error().text());
  }
  return Ok();
}

}  // namespace qos
