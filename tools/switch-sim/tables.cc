/*
 * Builds ACL rule paths, reads and sets the product version, and fills a Datastore with synthetic
 * ARP and MAC entries that ModuleText can render. GenerateArp and GenerateMac derive each row from
 * its index through the Synth helpers, so output is repeatable and row i of both tables has the
 * same MAC and port. State lives in the caller's Datastore, except in GeneratedModuleText, which
 * fills one of its own.
 */
#include "switch-sim/tables.h"

#include <cstdio>
#include <sstream>

#include "base/strf.h"
#include "switch-sim/xml_util.h"

namespace qos::switchsim {
namespace {

// snprintf rather than strf: these run 100,000 times for a big table.
std::string SynthMac(size_t i) {
  char buf[32];
  // Decimal digits fill the hex places: i = 123456 gives 00e0-fc12-3456. Values repeat after
  // 1,000,000.
  std::snprintf(buf, sizeof buf, "00e0-fc%02zu-%04zu", (i / 10000) % 100, i % 10000);
  return buf;
}

std::string SynthPort(size_t i) { return "10GE1/0/" + std::to_string(i % 48 + 1); }

std::string SynthIp(size_t a) {
  // The mask keeps the first octet at 11 and wraps after 2^24 numbers: a = 258 gives 11.0.1.2.
  return Ipv4Text((11u << 24) | static_cast<uint32_t>(a & 0xffffff));
}

}  // namespace

std::string Ipv4Text(uint32_t addr) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 255, (addr >> 8) & 255,
                addr & 255);
  return buf;
}

std::string NumberedMac(uint16_t prefix, uint32_t n) {
  char buf[32];
  // Prefix 0x00e0 with n = 0x00012345 gives 00e0-0001-2345.
  std::snprintf(buf, sizeof buf, "%04x-%04x-%04x", unsigned{prefix}, n >> 16, n & 0xffff);
  return buf;
}

std::string ModuleText(const Datastore& ds, std::string_view module, bool indented) {
  std::string flat = ds.ModuleXml(module);
  if (!indented) return flat;
  pugi::xml_document doc;
  doc.load_buffer(flat.data(), flat.size());
  std::ostringstream out;
  doc.document_element().print(out, "  ", pugi::format_indent);
  std::string text = std::move(out).str();
  if (text.ends_with('\n')) text.pop_back();  // the reply goes on right after the module
  return text;
}

std::string AclRules4Path(std::string_view group) {
  return Strf("acl/aclGroups/aclGroup[aclNumOrName=%s]/aclRuleAdv4s/aclRuleAdv4", group);
}

std::string AclRules6Path(std::string_view group) {
  return Strf("acl/aclGroup6s/aclGroup6[aclNumOrName=%s]/aclRuleAdv6s/aclRuleAdv6", group);
}

void SetProductVer(Datastore& ds, std::string_view version) {
  std::string xml = "<system><systemInfo><sysName>HUAWEI</sysName>";
  if (!version.empty()) {
    xml += "<productVer>";
    // Escaped so that a version holding & or < cannot break the tree.
    AppendEscaped(xml, version);
    xml += "</productVer>";
  }
  xml += "</systemInfo></system>";
  (void)ds.SetModuleXml("system", xml);
}

std::string ProductVer(const Datastore& ds) {
  pugi::xml_document doc;
  std::string xml = ds.ModuleXml("system");
  doc.load_buffer(xml.data(), xml.size());
  // A missing element gives a null node with empty text, so an absent and an empty productVer both
  // read as "".
  return doc.child("system").child("systemInfo").child("productVer").text().get();
}

void GenerateArp(Datastore& ds, size_t n) {
  std::vector<Leaves> entries;
  entries.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    size_t a = i + 1;
    entries.push_back({{"ipAddr", SynthIp(a)},
                       {"macAddr", SynthMac(i)},
                       {"styleType", "dynamic"},
                       {"ifName", "Vlanif10"},
                       {"slotId", "1"},
                       {"work-if-name", SynthPort(i)},
                       {"vrfName", "_public_"}});
  }
  (void)ds.AppendEntries(kArpPath, entries);
}

void GenerateMac(Datastore& ds, size_t n) {
  std::vector<Leaves> entries;
  entries.reserve(n);
  for (size_t i = 0; i < n; ++i)
    entries.push_back({{"slotId", "1"},
                       {"vlanId", "10"},
                       {"macAddress", SynthMac(i)},
                       {"macType", "dynamic"},
                       {"outIfName", SynthPort(i)},
                       {"learnedPeriod", "0"}});
  (void)ds.AppendEntries(kMacPath, entries);
}

std::string GeneratedModuleText(std::string_view module, size_t n, bool indented) {
  Datastore ds;
  // Only "arp" is tested for; other names fill the MAC table.
  module == "arp" ? GenerateArp(ds, n) : GenerateMac(ds, n);
  return ModuleText(ds, module, indented);
}

}  // namespace qos::switchsim
