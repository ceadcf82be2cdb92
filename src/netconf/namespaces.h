// The XML namespaces of the NETCONF base and of the vendor modules the agent
// reads and writes; the switch simulator answers in the same ones.
#pragma once

namespace qos {

// Vendor module namespaces.
inline constexpr const char* kNsSystem = "http://www.huawei.com/netconf/vrp/huawei-system";
inline constexpr const char* kNsQos = "http://www.huawei.com/netconf/vrp/huawei-qos";
inline constexpr const char* kNsArp = "http://www.huawei.com/netconf/vrp/huawei-arp";
inline constexpr const char* kNsMac = "http://www.huawei.com/netconf/vrp/huawei-mac";
inline constexpr const char* kNsAcl = "http://www.huawei.com/netconf/vrp/huawei-acl";
inline constexpr const char* kNsBase = "urn:ietf:params:xml:ns:netconf:base:1.0";

}  // namespace qos
