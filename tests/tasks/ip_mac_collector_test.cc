// The IP-MAC collection body against a simulated central server and switches
// over real HTTP and SSH on loopback: the report it posts (as parsed JSON and
// as text, the same text it logs), its log lines, its alerts and what each
// switch was asked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/records.h"
#include "support/task_env.h"
#include "switch-sim/faults.h"
#include "switch-sim/tables.h"

namespace qos {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;
using switchsim::ArpEntry;
using switchsim::Fault;
using switchsim::FaultKind;
using switchsim::RpcErrorFault;
using testing::TaskEnv;

// Release strings are matched whole: cases below append one space to this text and expect the
// switch to be treated as an unknown release, with no ARP read.
constexpr const char* kCommon = "V200R019C10SPC800";
constexpr const char* kCe6850 = "V200R005C10SPC800";

// One row of the server's switch list. The tests use type 1 for a core switch and 2 for an access
// switch; other numbers (5 and 7 here) come out with an empty type text.
json Entry(const std::string& ip, const std::string& name, int type) {
  return {{"kg_group", "kg-test"}, {"switch_name", name}, {"switch_type", type},
          {"switch_IP", ip},       {"high_gb", 100},      {"uplink_ports", json::array()}};
}

// An ARP row as the switch holds it; `port` lands in the field the release's
// layout reads the port from (work-if-name, or ifName on a CE6850).
ArpEntry Arp(const std::string& release, const std::string& ip, const std::string& mac,
             const std::string& port) {
  // The slot, style and work-if-name members are left at their defaults, so the expected log line
  // for such a row shows an empty StyleType.
  if (release == kCe6850)
    return ArpEntry{.ip_addr = ip, .mac_addr = mac, .if_name = port, .vrf_name = "_public_"};
  // if_name is filled with a VLAN interface on purpose. A collector that took the port from this
  // field would see Vlanif100 instead of `port`, and the expected reports and log lines would no
  // longer match.
  return ArpEntry{.ip_addr = ip,
                  .mac_addr = mac,
                  .style_type = "dynamic",
                  .if_name = "Vlanif100",
                  .slot_id = "1",
                  .work_if_name = port};
}

// The initialisers are positional, so they must follow the member order that the expected log line
// shows: slot, VLAN, MAC, type, port, learned period.
MacAddressTable Mac(const std::string& mac, const std::string& port) {
  return MacAddressTable{"1", "100", mac, "dynamic", port, "300"};
}

// Prepares switch i before the run. An empty `arp` or `macs` leaves that table unwritten. The
// assertions are fatal only for this helper: a failed write records a failure and returns here,
// while the calling test goes on.
void SetSwitch(TaskEnv& env, int i, const std::string& release, const std::vector<ArpEntry>& arp,
               const std::vector<MacAddressTable>& macs = {}) {
  auto& ds = env.sw(i).datastore();
  switchsim::SetProductVer(ds, release);
  if (!arp.empty()) {
    ASSERT_TRUE(switchsim::WriteTable(ds, switchsim::kArpPath, arp).has_value());
  }
  if (!macs.empty()) {
    ASSERT_TRUE(switchsim::WriteTable(ds, switchsim::kMacPath, macs).has_value());
  }
}

// What switch i was asked, in order: "version", "arp", "arp6850", "mac",
// "close-session", or the operation's name.
std::vector<std::string> Asked(TaskEnv& env, int i) {
  std::vector<std::string> out;
  for (const auto& r : env.sw(i).Rpcs()) {
    // Operations other than a read are kept under their own name, which is how "close-session"
    // gets into the list.
    if (r.operation != "get") {
      out.push_back(r.operation);
    } else if (r.xml.find("productVer") != std::string::npos) {
      out.push_back("version");
    } else if (r.xml.find("arpTable") != std::string::npos) {
      // The two ARP reads ask for the same table and differ in the fields they name, so a request
      // that mentions work-if-name is the common layout and one without it is the CE6850 layout.
      out.push_back(r.xml.find("work-if-name") != std::string::npos ? "arp" : "arp6850");
    } else if (r.xml.find("vlanFdbDynamic") != std::string::npos) {
      out.push_back("mac");
    } else {
      // A read that matches no known table still gets an entry, so a test comparing the exact
      // sequence fails on an unexpected request instead of missing it.
      out.push_back("get?");
    }
  }
  return out;
}

// The bodies posted to the report endpoint.
std::vector<std::string> Reports(TaskEnv& env) {
  std::vector<std::string> out;
  for (const auto& r : env.central().RequestsTo(kPathReportSwitchInterfaceInfo))
    out.push_back(r.body);
  return out;
}

// Checks the one report against the expected text, as text and as JSON, and
// that the logged text is the posted one.
void ExpectReport(TaskEnv& env, const std::string& want) {
  auto reports = Reports(env);
  // Must be fatal, because reports[0] is read below; it also catches a report posted twice.
  ASSERT_EQ(reports.size(), 1u);
  // The JSON comparison ignores key order and spacing, so a failure here means that the content
  // differs. The text comparison after it also pins the order of the keys and the exact
  // formatting.
  EXPECT_EQ(json::parse(reports[0]), json::parse(want));
  EXPECT_EQ(reports[0], want);
  EXPECT_THAT(env.Log("collectorTask"),
              ::testing::Contains("INFO PostIpMacInfo to server for " + reports[0]));
  // The list request has to name the same group as the report. at(0) throws if no such request was
  // made, which fails the test rather than reading past the end.
  EXPECT_EQ(env.central().RequestsTo(kPathGetHighGb).at(0).body, R"({"kg_group":"kg-test"})");
}

// With a single switch, the report is built from its ARP table alone. A row survives if its
// address is public, its MAC is not a VMware one and its port name contains GE. The release
// decides which ARP layout is requested, or that none is, while the switch type changes only the
// type text.
TEST(IpMacCollector, OneSwitchByReleaseAndSwitchType) {
  struct Case {
    const char* release;
    int type;
    const char* type_text;
    const char* read;        // the ARP read sent, "" for none
    // An unknown release gives null here, because no table was read. In the runs with several
    // switches below, a switch with nothing to report gives an empty array instead.
    const char* interfaces;  // the report's interfaces
  } cases[] = {
      {"V200R019C10SPC800", 1, "core", "arp",
       R"([{"ip":"8.8.8.8","mac":"00e0-fc00-0001","ifName":"100GE1/0/1"},)"
       R"({"ip":"2400:cb00::7","mac":"00e0-fc00-0004","ifName":"GE1/0/4"}])"},
      {"V200R024C00SPC500", 2, "access", "arp",
       R"([{"ip":"8.8.8.8","mac":"00e0-fc00-0001","ifName":"100GE1/0/1"},)"
       R"({"ip":"2400:cb00::7","mac":"00e0-fc00-0004","ifName":"GE1/0/4"}])"},
      {"V200R005C10SPC800", 5, "", "arp6850",
       R"([{"ip":"8.8.8.8","mac":"00e0-fc00-0001","ifName":"100GE1/0/1"},)"
       R"({"ip":"2400:cb00::7","mac":"00e0-fc00-0004","ifName":"GE1/0/4"}])"},
      {"V200R019C10SPC800 ", 1, "core", "", "null"},
      {"V300R001C00", 2, "access", "", "null"},
  };
  // A new environment for each case keeps logs, requests and session counts from carrying over
  // into the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    TaskEnv env(1);
    SetSwitch(
        env, 0, c.release,
        {Arp(c.release, "8.8.8.8", "00e0-fc00-0001", "100GE1/0/1"),    // kept: 100GE is fine here
         Arp(c.release, "10.1.1.1", "00e0-fc00-0002", "GE1/0/2"),      // private
         Arp(c.release, "8.8.4.4", "0050-5612-3456", "GE1/0/3"),       // VMware
         Arp(c.release, "2400:cb00::7", "00e0-fc00-0004", "GE1/0/4"),  // kept
         Arp(c.release, "8.8.4.5", "00e0-fc00-0005", "Eth-Trunk1")});  // no GE
    env.AnswerData(kPathGetHighGb, json::array({Entry(TaskEnv::Address(0), "sw-1", c.type)}));

    EXPECT_TRUE(env.Fire("QosCollector", env.Deadline(30s)));

    const std::string report =
        std::string(R"({"kg_group":"kg-test","switches":[{"swip":"127.0.0.1","switch_type":")") +
        c.type_text + R"(","switch_name":"sw-1","interfaces":)" + c.interfaces + "}]}";
    ExpectReport(env, report);
    std::vector<std::string> want = {
        "INFO GetIpMacInfo Task starting for kg-test",
        std::string("INFO GetIpMacInfo Task starting confSwitches [{Swip:127.0.0.1 SwitchType:") +
            c.type_text + " SwitchName:sw-1 Interfaces:[]}]",
        std::string("INFO GetIpMacInfo Task switch:sw-1 get version: ") + c.release,
    };
    // Tests the first character: an empty `read` means that no ARP request is expected, and
    // therefore no IP-MAC lines in the log either.
    if (*c.read) {
      want.push_back(
          "INFO GetIpMacInfo Task IP-MAC Info: {Ip:8.8.8.8 Mac:00e0-fc00-0001 IfName:100GE1/0/1}");
      want.push_back(
          "INFO GetIpMacInfo Task IP-MAC Info: {Ip:2400:cb00::7 Mac:00e0-fc00-0004 IfName:GE1/0/4}");
    }
    want.push_back("INFO PostIpMacInfo to server for " + report);
    want.push_back("INFO GetIpMacInfo Task ending for kg-test");
    // The whole log is compared in order, so this also proves that the filtered rows leave no line
    // behind in a run with one switch.
    EXPECT_THAT(env.Log("collectorTask"), ElementsAreArray(want));

    std::vector<std::string> asked = {"version"};
    if (*c.read) asked.push_back(c.read);
    asked.push_back("close-session");
    EXPECT_THAT(Asked(env, 0), ElementsAreArray(asked));
    // The version and the ARP table are read over the same session, which is closed once at the
    // end.
    EXPECT_EQ(env.Sessions(0), 1u);
    EXPECT_THAT(env.Alerts(), IsEmpty());
  }
}

// Core 127.0.0.1, then access switches 127.0.0.2 and 127.0.0.3 and a switch of
// another type (127.0.0.4) that is never contacted.
TEST(IpMacCollector, CoreAndAccessSwitchesJoinThroughTheCoresMap) {
  for (const char* release : {kCommon, kCe6850}) {
    SCOPED_TRACE(release);
    TaskEnv env(4);
    // Unlike the run with one switch, a 100GE port on the core is dropped here, and an Eth-Trunk
    // port is what qualifies a row for the map. Of the five rows one enters the map, one is
    // reported under the core and three vanish.
    SetSwitch(env, 0, release,
              {Arp(release, "8.8.8.1", "00e0-0000-0001", "Eth-Trunk1"),   // map
               Arp(release, "8.8.8.2", "00e0-0000-0002", "10GE1/0/5"),    // core's own
               Arp(release, "8.8.8.3", "00e0-0000-0003", "100GE1/0/1"),   // dropped
               Arp(release, "10.0.0.4", "00e0-0000-0004", "Eth-Trunk1"),  // private
               Arp(release, "8.8.8.5", "Incomplete", "Eth-Trunk1")});     // unresolved
    // A row has to pass two tests to be reported: its MAC is in the core's map and its port is not
    // an aggregated link. The last two rows have usable ports, so they would appear if the core
    // had let their addresses into the map.
    SetSwitch(env, 1, kCommon, {},
              {Mac("00e0-0000-0001", "10GE1/0/3"),     // joined
               Mac("00e0-0000-0001", "Eth-Trunk2"),    // aggregated link
               Mac("00e0-0000-0003", "10GE1/0/9"),     // dropped at the core
               Mac("00e0-0000-0004", "10GE1/0/10")});  // filtered at the core
    // This MAC is unknown to the core, so acc-2 is read and still listed in the report, with an
    // empty interfaces array.
    SetSwitch(env, 2, kCommon, {}, {Mac("00e0-0000-0099", "GE1/0/1")});
    SetSwitch(env, 3, kCommon, {}, {Mac("00e0-0000-0001", "GE1/0/1")});
    env.AnswerData(kPathGetHighGb,
                   json::array({Entry("127.0.0.1", "core-1", 1), Entry("127.0.0.2", "acc-1", 2),
                                Entry("127.0.0.3", "acc-2", 2), Entry("127.0.0.4", "other", 7)}));

    // The first access switch answers its MAC read late: meanwhile the core's
    // session must still be open and the second access switch untouched.
    env.sw(1).AddFault(Fault{.kind = FaultKind::kDelay, .operations = {"get"}, .delay = 600ms});
    // The run goes on its own thread so that the test can look at the switches while it is in
    // progress. Until the join below, use only non-fatal checks: a fatal one would return early
    // and destroy a joinable thread, which terminates the process.
    std::thread run([&] { EXPECT_TRUE(env.Fire("QosCollector", env.Deadline(30s))); });
    // Polls for up to 2 seconds (200 times 10 ms) until the first access switch has received its
    // read. The 600 ms delay on the answer then leaves time for the two checks that follow.
    for (int i = 0; i < 200 && Asked(env, 1).empty(); ++i) std::this_thread::sleep_for(10ms);
    // No "close-session" yet: the core's session outlives its own reads. The comparison with
    // kCommon is between pointers, not text, and works because `release` is copied from that
    // constant; a literal with the same text in the loop would not be sure to match.
    EXPECT_THAT(Asked(env, 0), ElementsAre("version", release == kCommon ? "arp" : "arp6850"));
    EXPECT_THAT(Asked(env, 2), IsEmpty());
    run.join();

    // The core comes first, then the access switches in list order. The switch of type 7 is left
    // out entirely, although the log line with the configured switches still names it.
    const std::string report =
        R"({"kg_group":"kg-test","switches":[)"
        R"({"swip":"127.0.0.1","switch_type":"core","switch_name":"core-1","interfaces":[{"ip":"8.8.8.2","mac":"00e0-0000-0002","ifName":"10GE1/0/5"}]},)"
        R"({"swip":"127.0.0.2","switch_type":"access","switch_name":"acc-1","interfaces":[{"ip":"8.8.8.1","mac":"00e0-0000-0001","ifName":"10GE1/0/3"}]},)"
        R"({"swip":"127.0.0.3","switch_type":"access","switch_name":"acc-2","interfaces":[]}]})";
    ExpectReport(env, report);

    // The two layouts are logged with different fields: a CE6850 row has a VrfName and no slot or
    // WorkIfName, and its port stands in IfName.
    auto arp_line = [&](const char* ip, const char* mac, const char* port) {
      if (release == kCe6850)
        return std::string("INFO GetIpMacInfo Task core switch arp Info:{IpAddr:") + ip +
               " VrfName:_public_ MacAddr:" + mac + " StyleType: IfName:" + port + "}";
      return std::string("INFO GetIpMacInfo Task core switch arp Info:{IpAddr:") + ip +
             " MacAddr:" + mac + " StyleType:dynamic IfName:Vlanif100 SlotId:1 WorkIfName:" + port +
             "}";
    };
    // These lines start with the switch's address, whereas the version line uses its name.
    auto mac_line = [](const char* sw, const char* mac, const char* port) {
      return std::string("INFO ") + sw +
             " switch GetIpMacInfo : {SlotId:1 VlanId:100 MacAddress:" + mac +
             " MacType:dynamic OutIfName:" + port + " LearnedPeriod:300}";
    };
    // Rows are logged as they were read, before filtering, so all five ARP rows and all five MAC
    // rows appear. The map line follows the ARP rows and lists the single entry that qualified.
    EXPECT_THAT(
        env.Log("collectorTask"),
        ElementsAre(
            "INFO GetIpMacInfo Task starting for kg-test",
            "INFO GetIpMacInfo Task starting confSwitches [{Swip:127.0.0.1 SwitchType:core SwitchName:core-1 "
            "Interfaces:[]} {Swip:127.0.0.2 SwitchType:access SwitchName:acc-1 Interfaces:[]} "
            "{Swip:127.0.0.3 SwitchType:access SwitchName:acc-2 Interfaces:[]} "
            "{Swip:127.0.0.4 SwitchType: SwitchName:other Interfaces:[]}]",
            std::string("INFO GetIpMacInfo Task switch:core-1 get version: ") + release,
            arp_line("8.8.8.1", "00e0-0000-0001", "Eth-Trunk1"),
            arp_line("8.8.8.2", "00e0-0000-0002", "10GE1/0/5"),
            arp_line("8.8.8.3", "00e0-0000-0003", "100GE1/0/1"),
            arp_line("10.0.0.4", "00e0-0000-0004", "Eth-Trunk1"),
            arp_line("8.8.8.5", "Incomplete", "Eth-Trunk1"),
            "INFO GetIpMacInfo Task coreIpMacMap Info: ip:8.8.8.1 mac: 00e0-0000-0001",
            mac_line("127.0.0.2", "00e0-0000-0001", "10GE1/0/3"),
            mac_line("127.0.0.2", "00e0-0000-0001", "Eth-Trunk2"),
            mac_line("127.0.0.2", "00e0-0000-0003", "10GE1/0/9"),
            mac_line("127.0.0.2", "00e0-0000-0004", "10GE1/0/10"),
            mac_line("127.0.0.3", "00e0-0000-0099", "GE1/0/1"),
            "INFO PostIpMacInfo to server for " + report,
            "INFO GetIpMacInfo Task ending for kg-test"));

    EXPECT_THAT(Asked(env, 0),
                ElementsAre("version", release == kCommon ? "arp" : "arp6850", "close-session"));
    EXPECT_THAT(Asked(env, 1), ElementsAre("mac", "close-session"));
    EXPECT_THAT(Asked(env, 2), ElementsAre("mac", "close-session"));
    EXPECT_THAT(Asked(env, 3), IsEmpty());
    EXPECT_EQ(env.Sessions(0), 1u);
    EXPECT_EQ(env.Sessions(1), 1u);
    EXPECT_THAT(env.Alerts(), IsEmpty());
  }
}

// Two cores are listed and the later one, core-b, is used; core-a is never contacted. Because
// core-b has an unknown release, its ARP table is not read and the map stays empty. The access
// switch is still read, but its MAC finds no match, so both interfaces arrays are empty.
TEST(IpMacCollector, CoreListPicksTheLastCoreAndReadsNothingForAnUnknownRelease) {
  TaskEnv env(3);
  SetSwitch(env, 0, kCommon, {Arp(kCommon, "8.8.8.1", "00e0-0000-0001", "Eth-Trunk1")});
  SetSwitch(env, 1, "V200R019C10SPC800 ",
            {Arp(kCommon, "8.8.8.1", "00e0-0000-0001", "Eth-Trunk1"),
             Arp(kCommon, "8.8.8.2", "00e0-0000-0002", "10GE1/0/5")});
  SetSwitch(env, 2, kCommon, {}, {Mac("00e0-0000-0001", "10GE1/0/3")});
  // The chosen core stands last in the list, after the access switch, yet the report below has it
  // first.
  env.AnswerData(kPathGetHighGb,
                 json::array({Entry("127.0.0.1", "core-a", 1), Entry("127.0.0.3", "acc-1", 2),
                              Entry("127.0.0.2", "core-b", 1)}));

  EXPECT_TRUE(env.Fire("QosCollector", env.Deadline(30s)));

  ExpectReport(
      env,
      R"({"kg_group":"kg-test","switches":[)"
      R"({"swip":"127.0.0.2","switch_type":"core","switch_name":"core-b","interfaces":[]},)"
      R"({"swip":"127.0.0.3","switch_type":"access","switch_name":"acc-1","interfaces":[]}]})");
  EXPECT_THAT(Asked(env, 0), IsEmpty());
  EXPECT_THAT(Asked(env, 1), ElementsAre("version", "close-session"));
  EXPECT_THAT(Asked(env, 2), ElementsAre("mac", "close-session"));
  EXPECT_THAT(
      env.Log("collectorTask"),
      ::testing::Contains("INFO GetIpMacInfo Task switch:core-b get version: V200R019C10SPC800 "));
}

// Failures that end the run without a report: the handler's error is logged
// once, after any alert.
TEST(IpMacCollector, FailuresEndTheRunWithoutAReport) {
  // An address where opening a session fails; the expected messages below spell it out as
  // 127.0.0.250.
  const std::string dead = TaskEnv::DeadAddress();
  struct Case {
    const char* name;
    std::vector<json> switches;
    int fault_switch;  // -1: none
    // Limits the fault to reads of one module, so that the reads before it succeed and the run
    // fails at the chosen step.
    const char* fault_module;
    const char* error;         // the ERROR line after "GetIpMacInfo Task failed for kg-test: "
    const char* alert_switch;  // nullptr: no alert; the alert carries the session error
    // One inner list per simulated switch, in index order. The outer size also decides how many
    // switches are started, so a switch that must stay untouched still needs its empty list.
    std::vector<std::vector<std::string>> asked;
  } cases[] = {
      {"single: switch unreachable",
       {Entry(dead, "sw", 1)},
       -1,
       "",
       "kgName: kg-test,init NetConf manager 127.0.0.250 failed: ",
       "127.0.0.250",
       {{}}},
      {"single: version read fails",
       {Entry("127.0.0.1", "sw", 1)},
       0,
       "huawei-system",
       "kgName: kg-test, GetSwitchVersion 127.0.0.1 failed: netconf error: application operation-failed: busy",
       nullptr,
       {{"version", "close-session"}}},
      {"single: ARP read fails",
       {Entry("127.0.0.1", "sw", 1)},
       0,
       "huawei-arp",
       "kgName: kg-test, GetArpTable 127.0.0.1 failed: failed to execute NETCONF request: netconf error: "
       "application operation-failed: busy",
       nullptr,
       {{"version", "arp", "close-session"}}},
      {"dual: core unreachable",
       {Entry(dead, "core", 1), Entry("127.0.0.1", "acc", 2)},
       -1,
       "",
       "kgName: kg-test ,init NetConf manager 127.0.0.250 failed: ",
       "127.0.0.250",
       {{}}},
      {"dual: no core switch",
       {Entry("127.0.0.1", "acc-1", 2), Entry("127.0.0.2", "acc-2", 2)},
       -1,
       "",
       "kgName: kg-test ,init NetConf manager  failed: ",
       "",
       {{}, {}}},
      {"dual: core version read fails",
       {Entry("127.0.0.1", "core", 1), Entry("127.0.0.2", "acc", 2)},
       0,
       "huawei-system",
       "kgName: kg-test, GetDeviceVersion failed: netconf error: application operation-failed: busy",
       nullptr,
       {{"version", "close-session"}, {}}},
      {"dual: core ARP read fails",
       {Entry("127.0.0.1", "core", 1), Entry("127.0.0.2", "acc", 2)},
       0,
       "huawei-arp",
       "failed to execute NETCONF request: netconf error: application operation-failed: busy",
       nullptr,
       {{"version", "arp", "close-session"}, {}}},
      {"dual: access MAC read fails",
       {Entry("127.0.0.1", "core", 1), Entry("127.0.0.2", "acc-1", 2),
        Entry("127.0.0.3", "acc-2", 2)},
       1,
       "huawei-mac",
       "get MAC address table from access switch failed: kgName: kg-test,GetMacAddress 127.0.0.2 failed: "
       "failed to execute NETCONF request: netconf error: application operation-failed: busy",
       nullptr,
       {{"version", "arp", "close-session"}, {"mac", "close-session"}, {}}},
      {"dual: second of three access switches unreachable",
       {Entry("127.0.0.1", "core", 1), Entry("127.0.0.2", "acc-1", 2), Entry(dead, "acc-2", 2),
        Entry("127.0.0.3", "acc-3", 2)},
       -1,
       "",
       "get MAC address table from access switch failed: kgName: kg-test ,init NetConf manager 127.0.0.250 "
       "failed: ",
       "127.0.0.250",
       {{"version", "arp", "close-session"}, {"mac", "close-session"}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskEnv env(static_cast<int>(c.asked.size()));
    // Each switch gets both tables, so the same setup serves whether the case lists it as a core
    // or as an access switch.
    for (size_t i = 0; i < c.asked.size(); ++i)
      SetSwitch(env, static_cast<int>(i), kCommon,
                {Arp(kCommon, "8.8.8.1", "00e0-0000-0001", "Eth-Trunk1")},
                {Mac("00e0-0000-0001", "10GE1/0/3")});
    if (c.fault_switch >= 0) {
      // For example, with huawei-arp the version read is answered and the ARP read gets the error,
      // giving "version", "arp", "close-session". The session is closed after a failed read too.
      Fault busy = RpcErrorFault("get", "busy");
      busy.module = c.fault_module;
      env.sw(c.fault_switch).AddFault(busy);
    }
    env.AnswerData(kPathGetHighGb, json(c.switches));

    EXPECT_TRUE(env.Fire("QosCollector", env.Deadline(30s)));

    EXPECT_THAT(Reports(env), IsEmpty());
    auto log = env.Log("collectorTask");
    ASSERT_FALSE(log.empty());
    const std::string failed =
        std::string("ERROR GetIpMacInfo Task failed for kg-test: ") + c.error;
    // Only the start is compared here, because a failed session adds its own error text after it.
    // The branches below check the rest of the line.
    EXPECT_THAT(log.back(), StartsWith(failed));
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(), [](const auto& l) { return l.starts_with("ERROR"); }),
        1);
    auto alerts = env.Alerts();
    // Tests the pointer, not the text: the case without a core switch has an empty string here and
    // still expects an alert, with an empty address in it.
    if (c.alert_switch) {
      // The session error, whole, as the alert's cause and at the end of the line.
      ASSERT_EQ(alerts.size(), 1u);
      const std::string head =
          std::string("Qos上报任务|kg-test|CollectorTask Init NetConf|") + c.alert_switch + "|";
      ASSERT_THAT(alerts[0], StartsWith(head + "拨号/握手失败: "));
      // Cutting `head` off the alert leaves the cause. The log line must end with exactly that
      // text, so the alert and the log cannot disagree about the reason.
      EXPECT_EQ(log.back(), failed + alerts[0].substr(head.size()));
      EXPECT_EQ(env.LogAtAlert(0, "collectorTask").size(),
                log.size() - 1);  // alert before the ERROR line
    } else {
      EXPECT_EQ(log.back(), failed);
      EXPECT_THAT(alerts, IsEmpty());
    }
    // Also covers the switches after the failing one: an empty list means that the run stopped
    // before contacting them.
    for (size_t i = 0; i < c.asked.size(); ++i)
      EXPECT_THAT(Asked(env, static_cast<int>(i)), ElementsAreArray(c.asked[i])) << "switch " << i;
  }
}

// With several sessions at once the access switches are read together, yet
// logged and reported in the server's order: log and report are those of a
// run one switch after another. The first failure in the server's order ends
// the run, even while later switches are read or fail meanwhile.
TEST(IpMacCollector, ParallelSessionsReadTogetherAndReportInTheServersOrder) {
  constexpr int kSwitches = 5;  // a core, then four access switches
  // Builds the same network for the three runs. They differ in the number of parallel sessions and
  // in the address listed for the third access switch, which can be replaced by an unreachable one
  // while the simulated switch itself still exists.
  auto fabric = [](TaskEnv& env, int parallel, const std::string& third) {
    env.cfg().netconf_user_config.max_parallel_sessions = parallel;
    SetSwitch(env, 0, kCommon, {Arp(kCommon, "8.8.8.1", "00e0-0000-0001", "Eth-Trunk1")});
    json list = json::array({Entry("127.0.0.1", "core", 1)});
    for (int i = 1; i < kSwitches; ++i) {
      // The access switches share one known MAC but have it on ports numbered after themselves,
      // 10GE1/0/1 to 10GE1/0/4, so mixing up two switches would change the report. The second MAC
      // is not in the core's map and shows up in the log only.
      SetSwitch(env, i, kCommon, {},
                {Mac("00e0-0000-0001", "10GE1/0/" + std::to_string(i)),
                 Mac("00e0-0000-0002", "GE1/0/1")});
      list.push_back(Entry(i == 3 ? third : TaskEnv::Address(i), "acc-" + std::to_string(i), 2));
    }
    env.AnswerData(kPathGetHighGb, list);
  };

  // The run with one session provides the expected log and report for the parallel run. The blocks
  // end each environment before the next one is created.
  std::vector<std::string> one_log, one_reports;
  {
    TaskEnv env(kSwitches);
    fabric(env, 1, TaskEnv::Address(3));
    EXPECT_TRUE(env.Fire("QosCollector", env.Deadline(30s)));
    one_log = env.Log("collectorTask");
    one_reports = Reports(env);
  }
  {
    TaskEnv env(kSwitches);
    fabric(env, 3, TaskEnv::Address(3));
    // The first access switch answers late; the others are read meanwhile.
    env.sw(1).AddFault(Fault{.kind = FaultKind::kDelay, .operations = {"get"}, .delay = 500ms});
    EXPECT_TRUE(env.Fire("QosCollector", env.Deadline(30s)));
    // Without this, two runs that both posted nothing would compare equal and pass.
    ASSERT_EQ(one_reports.size(), 1u);
    EXPECT_EQ(Reports(env), one_reports);
    EXPECT_EQ(env.Log("collectorTask"), one_log);
    // Reading in parallel must not open extra sessions: each switch, the core included, gets one.
    for (int i = 0; i < kSwitches; ++i) EXPECT_EQ(env.Sessions(i), 1u) << i;
  }
  {
    // The first access switch never answers (its call times out); the third
    // is unreachable. The second and fourth are read while the first waits.
    TaskEnv env(kSwitches);
    fabric(env, 3, TaskEnv::DeadAddress());
    // Makes the hanging call give up well before the run's 30 s deadline. Otherwise the deadline
    // would end the run first, and no ERROR line would name the switch.
    env.cfg().netconf_user_config.rpc_timeout = 3;
    env.sw(1).AddFault(Fault{.kind = FaultKind::kHang, .operations = {"get"}});
    EXPECT_TRUE(env.Fire("QosCollector", env.Deadline(30s)));
    EXPECT_THAT(Reports(env), IsEmpty());
    // The unreachable switch is later in the list, so its failure must not be the one reported,
    // even if it is known before the first switch times out.
    EXPECT_THAT(
        env.Log("collectorTask").back(),
        StartsWith(
            "ERROR GetIpMacInfo Task failed for kg-test: get MAC address table from access switch "
            "failed: kgName: kg-test,GetMacAddress 127.0.0.2 failed: "));
    EXPECT_THAT(Asked(env, 2), ElementsAre("mac", "close-session"));
    EXPECT_THAT(Asked(env, 4), ElementsAre("mac", "close-session"));
  }
}

// The run is the same with one switch or two once the report is posted: a refused upload raises an
// alert and an ERROR line, and the closing line is still written, unlike after a failed switch
// read.
TEST(IpMacCollector, FailedUploadAlertsWithoutSwitchAndStillEnds) {
  for (int switches : {1, 2}) {
    SCOPED_TRACE(switches);
    TaskEnv env(switches);
    SetSwitch(env, 0, kCommon, {Arp(kCommon, "8.8.8.1", "00e0-0000-0001", "GE1/0/1")});
    if (switches == 2) SetSwitch(env, 1, kCommon, {}, {Mac("00e0-0000-0009", "GE1/0/2")});
    std::vector<json> list = {Entry("127.0.0.1", "core", 1)};
    if (switches == 2) list.push_back(Entry("127.0.0.2", "acc", 2));
    env.AnswerData(kPathGetHighGb, json(list));
    env.central().SetAnswer(kPathReportSwitchInterfaceInfo,
                            centralsim::Answer::Envelope(500, "db down"));

    EXPECT_TRUE(env.Fire("QosCollector", env.Deadline(30s)));

    // The failed upload is not repeated. The check is fatal because Reports(env)[0] is used below.
    ASSERT_EQ(Reports(env).size(), 1u);
    // The third field, between the two adjacent bars, is the switch address; it is empty because
    // the failure belongs to no switch.
    EXPECT_THAT(env.Alerts(),
                ElementsAre("Qos上报任务|kg-test|CollectorTask Upload Info||API请求失败: db down"));
    auto log = env.Log("collectorTask");
    // Guards the end() - 3 below, which would be invalid on a shorter log.
    ASSERT_GE(log.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(log.end() - 3, log.end()),
                ElementsAre("INFO PostIpMacInfo to server for " + Reports(env)[0],
                            "ERROR post ipMacInfo failed: API请求失败: db down",
                            "INFO GetIpMacInfo Task ending for kg-test"));
    // When the alert is raised, two lines are still to come: the ERROR line and the closing line.
    EXPECT_EQ(env.LogAtAlert(0, "collectorTask").size(),
              log.size() - 2);  // alert, then the ERROR line
    EXPECT_EQ(Asked(env, 0).back(), "close-session");
  }
}

// Without a usable switch list the run stops after its ERROR line: no switch is contacted, nothing
// is posted and no closing line is written. An empty list and a success answer without data give
// the same message.
TEST(IpMacCollector, SwitchListFailuresEndTheRunQuietly) {
  struct Case {
    const char* name;
    centralsim::Answer answer;
    const char* error;
  } cases[] = {
      {"server error", centralsim::Answer::Envelope(7, "no such kg"),
       "ERROR api request for velmark/get_high_gb error: API请求失败: no such kg"},
      {"empty list", centralsim::Answer::Envelope(0, "success", json::array()),
       "ERROR api request for velmark/get_high_gb no data"},
      {"no data", centralsim::Answer::Envelope(0, "success"),
       "ERROR api request for velmark/get_high_gb no data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskEnv env(1);
    env.central().SetAnswer(kPathGetHighGb, c.answer);
    EXPECT_TRUE(env.Fire("QosCollector", env.Deadline(30s)));
    EXPECT_THAT(env.Log("collectorTask"),
                ElementsAre("INFO GetIpMacInfo Task starting for kg-test", c.error));
    EXPECT_THAT(Asked(env, 0), IsEmpty());
    EXPECT_THAT(Reports(env), IsEmpty());
  }
}

// A switch that answers after the run's deadline: the read waiting for it is
// abandoned with every session of the run (no close-session) and told nowhere,
// and the run ends without a report and without a closing line.
TEST(IpMacCollector, PassedDeadlineEndsTheRunWithoutReport) {
  struct Case {
    const char* name;
    int switches;
    int slow_switch;
    const char* slow_module;
    // Used to check that the delayed read is the last thing the slow switch was asked.
    const char* slow_read;  // as Asked names it
  } cases[] = {
      {"single: slow ARP read", 1, 0, "huawei-arp", "arp"},
      {"dual: slow access MAC read", 2, 1, "huawei-mac", "mac"},
      {"dual: slow core version read", 2, 0, "huawei-system", "version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskEnv env(c.switches);
    SetSwitch(env, 0, kCommon, {Arp(kCommon, "8.8.8.1", "00e0-0000-0001", "GE1/0/1")});
    if (c.switches == 2) SetSwitch(env, 1, kCommon, {}, {Mac("00e0-0000-0001", "GE1/0/2")});
    std::vector<json> list = {Entry("127.0.0.1", "core", 1)};
    if (c.switches == 2) list.push_back(Entry("127.0.0.2", "acc", 2));
    env.AnswerData(kPathGetHighGb, json(list));
    // The module restricts the delay to one read, so the requests before it are answered at normal
    // speed.
    env.sw(c.slow_switch)
        .AddFault(Fault{.kind = FaultKind::kDelay,
                        .operations = {"get"},
                        .module = c.slow_module,
                        .delay = 1500ms});

    // The deadline of 800 ms is shorter than the 1500 ms delay, so the slow answer cannot arrive
    // in time, whatever the speed of the machine.
    EXPECT_TRUE(env.Fire("QosCollector", env.Deadline(800ms)));

    EXPECT_THAT(Reports(env), IsEmpty());
    auto log = env.Log("collectorTask");
    ASSERT_FALSE(log.empty());
    // Nothing past the read that was waiting (how far the run got before it
    // depends on the machine's speed).
    EXPECT_THAT(log.back(),
                ::testing::AnyOf(StartsWith("INFO GetIpMacInfo Task starting confSwitches"),
                                 StartsWith("INFO GetIpMacInfo Task switch:core get version:"),
                                 StartsWith("INFO GetIpMacInfo Task core switch arp Info:")));
    // Both logs are searched, because the message must not turn up in the main log either.
    for (const char* name : {"main", "collectorTask"})
      EXPECT_THAT(env.Log(name), Not(Contains(HasSubstr("NETCONF call abandoned")))) << name;
    EXPECT_THAT(env.Alerts(), IsEmpty());
    for (int i = 0; i < c.switches; ++i)
      EXPECT_THAT(Asked(env, i), Not(Contains("close-session"))) << "switch " << i;
    auto slow = Asked(env, c.slow_switch);
    // On a slow machine the deadline can pass before the delayed read is even sent. The list may
    // then be empty, and there is no last request to compare.
    if (!slow.empty()) {
      EXPECT_EQ(slow.back(), c.slow_read);
    }
  }
}

}  // namespace
}  // namespace qos
