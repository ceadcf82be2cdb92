// Scenario files: what they load into a switch, and the mistakes they refuse.
#include <gtest/gtest.h>

#include <string>

#include "switch-sim/scenario.h"
#include "switch-sim/tables.h"

namespace qos::switchsim {
namespace {

// The text passes through two stages: ParseScenario turns it into plain structs, then Populate
// loads them into a Switch built from the parsed config. The first group of checks looks at the
// structs, the later ones at what the switch holds.
TEST(ScenarioTest, LoadsStateAndFaults) {
  auto sc = ParseScenario(R"(
port: 8830
hostKeyFile: key
knownHostsFile: kh
switches:
  - address: 127.0.0.5
    user: admin
    password: pw
    productVer: null
    base10Only: true
    chunkSize: 9
    xml:
      huawei-qos: |
        <q:qos xmlns:q="urn:whatever"><q:qosIfQoss><q:qosIfLrs><q:qosIfLr><q:ifName>GE1</q:ifName><q:cir>1</q:cir></q:qosIfLr></q:qosIfLrs></q:qosIfQoss></q:qos>
    rateLimits: [{ifName: GE2, cir: 2}]
    dsTrusts: [{ifName: GE1, dsName: ds1}]
    aclRules4: [{aclSourceIp: 10.0.0.1}, {aclSourceIp: 10.0.0.2, aclAction: deny}, {group: "3001", aclSourceIp: 10.0.0.3}]
    aclRules6: [{aclSourceIp: "2001:db8::1"}]
    generate: {arp: 3, mac: 2}
    faults:
      - {kind: rpc-error, operations: [edit-config], module: qos, severity: warning, type: protocol, tag: t, message: m, path: p, times: 2}
      - {kind: delay, ms: 150}
)");
  ASSERT_TRUE(sc) << sc.error().text();
  EXPECT_EQ(sc->port, 8830);
  EXPECT_EQ(sc->host_key_file, "key");
  EXPECT_EQ(sc->known_hosts_file, "kh");
  const SwitchConfig& c = sc->switches[0].config;
  EXPECT_EQ(c.address, "127.0.0.5");
  EXPECT_EQ(c.user, "admin");
  EXPECT_EQ(c.password, "pw");
  // A null productVer ends up as an empty string, not as the word null; the datastore is checked
  // for the same result after loading.
  EXPECT_EQ(c.product_ver, "");
  EXPECT_TRUE(c.base10_only);
  EXPECT_EQ(c.chunk_size, 9u);

  Switch sw(c);
  ASSERT_TRUE(Populate(sw, sc->switches[0]));
  const Datastore& ds = sw.datastore();
  EXPECT_EQ(ProductVer(ds), "");
  // The XML tree comes first (prefixes dropped, module namespace set), the lists after it.
  EXPECT_EQ(ds.ModuleXml("qos").substr(0, 43), "<qos xmlns=\"http://www.huawei.com/netconf/v");
  // GE1 comes from the xml block and GE2 from the rateLimits list. Finding both shows that the
  // list adds to the table the tree created instead of replacing it.
  std::vector<QosIfLr> lr = ReadTable<QosIfLr>(ds, kRateLimitsPath);
  ASSERT_EQ(lr.size(), 2u);
  EXPECT_EQ(lr[0].if_name + "/" + lr[1].if_name, "GE1/GE2");
  EXPECT_EQ(ReadTable<InterfaceDs>(ds, kDsTrustsPath)[0].ds_name, "ds1");

  // Compact ACL rules: numbered per group, the rest as the agent writes them.
  std::vector<AclRuleAdv4> acl = ReadTable<AclRuleAdv4>(ds, AclRules4Path("3000"));
  // Three IPv4 rules are given, but the last names group 3001. The two without a group land in
  // 3000.
  ASSERT_EQ(acl.size(), 2u);
  EXPECT_EQ(acl[1].acl_rule_name, "rule_2");
  EXPECT_EQ(acl[1].acl_rule_id, 2);
  EXPECT_EQ(acl[1].acl_action, "deny");
  // The first rule leaves aclAction out, so this is the default.
  EXPECT_EQ(acl[0].acl_action, "permit");
  EXPECT_EQ(acl[0].acl_src_wild, "0.0.0.0");
  EXPECT_EQ(acl[0].acl_dest_wild, "255.255.255.255");
  EXPECT_EQ(acl[0].vrf_name, "_public_");
  std::vector<AclRuleAdv4> other = ReadTable<AclRuleAdv4>(ds, AclRules4Path("3001"));
  ASSERT_EQ(other.size(), 1u);
  // Third in the list, yet rule_1, because numbering restarts in each group.
  EXPECT_EQ(other[0].acl_rule_name, "rule_1");
  // The raw leaves are read here, not a struct, so that the position of a leaf can be checked as
  // well as its value.
  std::vector<Leaves> v6 = ds.ReadEntries(AclRules6Path("3000")).value();
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v6[0][6], (std::pair<std::string, std::string>{"aclSrcWild", "128"}));
  EXPECT_EQ(v6[0].back(), (std::pair<std::string, std::string>{"aclHoPort", "false"}));

  // Generated tables: the MAC table learns the hosts of the ARP table.
  std::vector<ArpEntry> arp = ReadTable<ArpEntry>(ds, kArpPath);
  std::vector<MacAddressTable> mac = ReadTable<MacAddressTable>(ds, kMacPath);
  ASSERT_EQ(arp.size(), 3u);
  ASSERT_EQ(mac.size(), 2u);
  // The MAC table was asked for two entries against three ARP entries; equal addresses at the same
  // index show that one is drawn from the other.
  EXPECT_EQ(arp[1].mac_addr, mac[1].mac_address);
  EXPECT_NE(arp[0].ip_addr, arp[1].ip_addr);
  EXPECT_NE(arp[0].mac_addr, arp[1].mac_addr);

  // The faults are read back from the switch, so this also covers Populate handing them over.
  std::vector<Fault> faults = sw.Faults();
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0].kind, FaultKind::kRpcError);
  EXPECT_EQ(faults[0].operations, std::vector<std::string>{"edit-config"});
  EXPECT_EQ(faults[0].module, "qos");
  // Joining the five fields lets one comparison catch a value that is missing or in the wrong
  // field: warning, protocol, t, m, p.
  EXPECT_EQ(faults[0].error.severity + faults[0].error.type + faults[0].error.tag +
                faults[0].error.message + faults[0].error.path,
            "warningprotocoltmp");
  EXPECT_EQ(faults[0].times, 2);
  EXPECT_EQ(faults[1].delay.count(), 150);
}

// Only parsing is tested here; no switch is built, so none of these faults is acted out.
TEST(ScenarioTest, HostileFaultsTakeTheirSizes) {
  auto sc = ParseScenario(R"(switches:
  - address: 127.0.0.1
    faults:
      - {kind: endless-hello}
      - {kind: endless-chunks, operations: [get]}
      - {kind: huge-chunk, size: 70000}
      - {kind: deep-nesting, depth: 300}
      - {kind: no-end-mark, times: 1}
)");
  ASSERT_TRUE(sc) << sc.error().text();
  const std::vector<Fault>& f = sc->switches[0].faults;
  // The size must be settled first, because the loop below uses the same index for the five
  // expected kinds.
  ASSERT_EQ(f.size(), 5u);
  const FaultKind kinds[] = {FaultKind::kEndlessHello, FaultKind::kEndlessChunks,
                             FaultKind::kHugeChunk, FaultKind::kDeepNesting, FaultKind::kNoEndMark};
  for (size_t i = 0; i < f.size(); ++i) EXPECT_EQ(f[i].kind, kinds[i]) << i;
  // 70000 is above 65535, so a size cut to 16 bits would show here.
  EXPECT_EQ(f[2].size, 70000u);
  EXPECT_EQ(f[3].depth, 300u);
  EXPECT_EQ(f[4].times, 1);
}

// Mistakes surface at two stages. The table holds those ParseScenario refuses; the second list
// parses without error and is refused only by Populate, whose messages carry no line number.
TEST(ScenarioTest, RefusesMistakes) {
  struct Case {
    const char* yaml;
    // Null means the exact wording is not compared, only its prefix.
    const char* error;
  };
  const Case cases[] = {
      {"switches: []", "a scenario needs at least one switch"},
      {"[1, 2]", "a scenario must be a map"},
      {"prot: 1\nswitches: [{address: 127.0.0.1}]", "line 1: unknown key prot"},
      {"switches:\n  - address: 127.0.0.1\n    pasword: x", "line 3: unknown switch key pasword"},
      {"switches:\n  - address: 127.0.0.1\n    base10Only: yes",
       "line 3: base10Only must be true or false, not yes"},
      {"switches:\n  - {address: 127.0.0.1, chunkSize: -1}",
       "line 2: chunkSize must be a whole number, not -1"},
      {"switches:\n  - {address: 127.0.0.1, rateLimits: {ifName: x}}",
       "line 2: rateLimits must be a list"},
      {"switches:\n  - {address: 127.0.0.1, faults: [{kind: explode}]}",
       "line 2: unknown fault kind explode"},
      {"switches:\n  - {address: 127.0.0.1, faults: [{ms: 5}]}", "line 2: a fault needs a kind"},
      {"switches:\n  - {address: 127.0.0.1, faults: [{kind: hang, module: huawei-bgp}]}",
       "line 2: unknown module huawei-bgp"},
      {"switches:\n  - {address: 127.0.0.1, xml: {huawei-bgp: '<bgp/>'}}",
       "line 2: unknown module huawei-bgp"},
      {"switches:\n  - {address: 127.0.0.1, generate: {acl: 5}}",
       "line 2: generate knows arp and mac, not acl"},
      {"switches: [", nullptr},  // a YAML syntax error; its text is yaml-cpp's
  };
  for (const Case& c : cases) {
    auto sc = ParseScenario(c.yaml);
    ASSERT_FALSE(sc) << c.yaml;
    if (c.error) {
      EXPECT_EQ(sc.error().text(), c.error) << c.yaml;
    } else {
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test.
      EXPECT_EQ(sc.error().text().rfind("yaml: ", 0), 0u) << sc.error().text();
    }
  }

  // Trees and leaf names that do not fit are refused when loaded into the switch.
  const std::pair<const char*, const char*> unfit[] = {
      {"xml: {qos: '<acl/>'}", "module huawei-qos: top element is acl, want qos"},
      {"rateLimits: [{'if name': x}]",
       "entries for qos/qosIfQoss/qosIfLrs/qosIfLr: bad element name \"if name\""},
  };
  for (const auto& [yaml, error] : unfit) {
    // Each fragment is spliced into a one-line map, which supplies the address that goes with it.
    auto sc = ParseScenario(std::string("switches:\n  - {address: 127.0.0.1, ") + yaml + "}");
    // Parsing has to succeed here, or the error below would not be the one from loading.
    ASSERT_TRUE(sc) << yaml;
    Switch sw(sc->switches[0].config);
    auto r = Populate(sw, sc->switches[0]);
    ASSERT_FALSE(r) << yaml;
    EXPECT_EQ(r.error().text(), error);
  }
  EXPECT_EQ(LoadScenario("/nonexistent/x.yaml").error().text(),
            "cannot read scenario /nonexistent/x.yaml");
}

}  // namespace
}  // namespace qos::switchsim
