// The NETCONF request and reply records, and the XML text of each request.
//
// Requests go inside <rpc> in the NETCONF base namespace; their elements
// declare no namespace of their own. Filter and edit contents are XML text
// inserted verbatim: their builders escape the values they put in
// (XmlEscape, payload.h); the few values written here are escaped the same way.
#pragma once

#include <cstdint>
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

// Datastore locks and the candidate's operations. A datastore is written as
// an empty element, as in the requests above; empty optional leaves are left
// out.
struct LockReq {
  std::string target = "running";
};
struct UnlockReq {
  std::string target = "running";
};
struct ValidateReq {
  std::string source = "candidate";
};
struct CommitReq {
  bool confirmed = false;       // <confirmed/>
  int64_t confirm_timeout = 0;  // seconds; left out when 0 (only with confirmed)
  std::string persist;          // only with confirmed
  std::string persist_id;       // names the confirmed commit this one settles
};
struct CancelCommitReq {
  std::string persist_id;
};
struct DiscardChangesReq {};

std::string RequestXml(const GetReq& r);
std::string RequestXml(const GetConfigReq& r);
std::string RequestXml(const EditConfigReq& r);
std::string RequestXml(const LockReq& r);
std::string RequestXml(const UnlockReq& r);
std::string RequestXml(const ValidateReq& r);
std::string RequestXml(const CommitReq& r);
std::string RequestXml(const CancelCommitReq& r);
std::string RequestXml(const DiscardChangesReq& r);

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
