// The NETCONF request and reply records, and the XML text of each request.
//
// Requests go inside <rpc> in the NETCONF base namespace; their elements
// declare no namespace of their own. Filter and edit contents are XML text
// inserted verbatim: their builders escape the values they put in
// (XmlEscape, payload.h); the few values written here are escaped the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/fields.h"

namespace qos {

struct Filter {
  std::string type = "subtree";
  std::string inner;  // verbatim
};

struct GetReq {
  std::optional<Filter> filter;
};

struct GetConfigReq {
  std::string source = "running";  // datastore, written as an empty element
  std::optional<Filter> filter;
};

using MergeStrategy = std::string;
inline constexpr std::string_view kMergeStrategyMerge = "merge";

struct EditConfigReq {
  std::string target = "running";
  MergeStrategy default_operation;    // left out when empty
  std::optional<std::string> config;  // verbatim; left out when absent
  std::string url;                    // left out when empty
};

std::string RequestXml(const GetReq& r);
std::string RequestXml(const GetConfigReq& r);
std::string RequestXml(const EditConfigReq& r);

// Replies are read by reply_reader.h and op_results.h (an edit's by
// EditReplyResult).

// huawei-system: the switch's software version.
struct SystemInfo {
  std::string product_ver;
  static constexpr auto fields() {
    return std::tuple{Field("ProductVer", "productVer", &SystemInfo::product_ver)};
  }
};
struct System {
  SystemInfo system_info;
  static constexpr auto fields() {
    return std::tuple{Field("SystemInfo", "systemInfo", &System::system_info)};
  }
};

}  // namespace qos
