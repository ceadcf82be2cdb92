#include "switch-sim/tables.h"

#include <cstdio>

#include "base/strf.h"
#include "switch-sim/xml_util.h"

namespace qos::switchsim {
namespace {

// snprintf rather than strf: these run 100,000 times for a big table.
std::string SynthMac(size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "00e0-fc%02zu-%04zu", (i / 10000) % 100, i % 10000);
  return buf;
}

std::string SynthPort(size_t i) { return "10GE1/0/" + std::to_string(i % 48 + 1); }

std::string SynthIp(size_t a) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "11.%zu.%zu.%zu", (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return buf;
}

}  // namespace

std::string AclRules4Path(std::string_view group) {
  return strf("acl/aclGroups/aclGroup[aclNumOrName=%s]/aclRuleAdv4s/aclRuleAdv4", group);
}

std::string AclRules6Path(std::string_view group) {
  return strf("acl/aclGroup6s/aclGroup6[aclNumOrName=%s]/aclRuleAdv6s/aclRuleAdv6", group);
}

void SetProductVer(Datastore& ds, std::string_view version) {
  std::string xml = "<system><systemInfo><sysName>HUAWEI</sysName>";
  if (!version.empty()) {
    xml += "<productVer>";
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

}  // namespace qos::switchsim
