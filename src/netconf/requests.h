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
  std::string Type = "subtree";
  std::string Inner;  // verbatim
};

struct GetReq {
  std::optional<Filter> Filter_;
};

struct GetConfigReq {
  std::string Source = "running";  // datastore, written as an empty element
  std::optional<Filter> Filter_;
};

using MergeStrategy = std::string;
inline constexpr std::string_view kMergeStrategyMerge = "merge";

struct EditConfigReq {
  std::string Target = "running";
  MergeStrategy DefaultOperation;     // left out when empty
  std::optional<std::string> Config;  // verbatim; left out when absent
  std::string Url;                    // left out when empty
};

std::string RequestXml(const GetReq& r);
std::string RequestXml(const GetConfigReq& r);
std::string RequestXml(const EditConfigReq& r);

// Replies. GetReply.Config is the raw content of <data>; OKResp.Ok tells
// whether <ok/> came (no operation relies on it: a reply without an error is
// a success).
struct GetReply {
  std::string Config;
};
using GetConfigReply = GetReply;
struct OKResp {
  bool Ok = false;
};

// huawei-system: the switch's software version.
struct SystemInfo {
  std::string ProductVer;
  static constexpr auto fields() {
    return std::tuple{Field("ProductVer", "productVer", &SystemInfo::ProductVer)};
  }
};
struct System {
  SystemInfo SystemInfo_;
  static constexpr auto fields() {
    return std::tuple{Field("SystemInfo", "systemInfo", &System::SystemInfo_)};
  }
};

}  // namespace qos
