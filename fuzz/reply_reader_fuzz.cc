// What a switch's reply goes through: the shallow envelope scan of the
// session, the rpc-error, ok and data extraction, and the reading of the
// data content into the records of every device operation. The envelope
// scan's bulk stepping over content is checked against reading every token.
//
// Input: byte 0 bit 0 set: the rest is a whole <rpc-reply> message; clear: the
// rest is the content of <data> itself, handed straight to the readers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "netconf/op_results.h"
#include "netconf/reply_reader.h"
#include "netconf/requests.h"
#include "netconf/session.h"
#include "netconf/xml_scanner.h"

namespace {

void ReadAsEveryRecord(const std::string& data) {
  const qos::Result<std::string> reply(data);
  (void)qos::GetInterfaceDsLevelResult(reply);
  (void)qos::GetInterfacesQosLrResult(reply);
  (void)qos::GetGlobalTrafficPolicyResult(reply);
  (void)qos::GetArpTableResult(reply);
  (void)qos::GetArpTableForSwitch6850Result(reply);
  (void)qos::GetMacAddressResult(reply);
  (void)qos::GetIpv4AclGroupResult(reply);
  (void)qos::GetIpv6AclGroupResult(reply);
  (void)qos::ReadEntries<qos::System>(data, {});
}

// Where a reader that follows only the nesting ends, and the tokens it sees
// at the top two levels (the envelope's view), with or without stepping over
// plain content in bulk: the two must agree.
struct Outline {
  std::vector<std::size_t> marks;
  qos::XmlScanner::Fault fault = qos::XmlScanner::Fault::kNone;
  std::string open, error;
  bool operator==(const Outline&) const = default;
};

Outline ReadOutline(std::string_view text, bool skip) {
  qos::XmlScanner s(text, qos::XmlScanner::Declarations::kRefuse);
  Outline o;
  for (;;) {
    if (skip && s.depth() >= 2) s.SkipPlainContent();
    const auto kind = s.Next();
    if (kind == qos::XmlScanner::kEof || kind == qos::XmlScanner::kError) {
      o.marks.insert(o.marks.end(), {static_cast<std::size_t>(kind), s.fault_at(), s.begin(),
                                     s.markup_end(), s.depth()});
      o.fault = s.fault();
      o.open = std::string(s.open_name());
      if (kind == qos::XmlScanner::kError) o.error = s.error().text();
      return o;
    }
    if ((kind == qos::XmlScanner::kStart && s.depth() <= 2) ||
        (kind == qos::XmlScanner::kEnd && s.depth() <= 1))
      o.marks.insert(o.marks.end(), {static_cast<std::size_t>(kind), s.begin(), s.end()});
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The operations log their failures on the main logger; a level above every
  // real one keeps the fuzzer off the disk.
  qos::InstallStd(new qos::Logger(static_cast<qos::Level>(100), "/nonexistent", "main"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!(data[0] & 1)) {
    ReadAsEveryRecord(text);
    return 0;
  }
  if (!(ReadOutline(text, true) == ReadOutline(text, false))) __builtin_trap();
  auto env = qos::ScanEnvelope(text);
  if (!env) return 0;
  qos::RpcReply reply{text, env->children};
  (void)qos::RpcErrors(reply);
  (void)qos::OkContent(reply);
  auto content = qos::DataContent(reply);
  if (content) ReadAsEveryRecord(*content);
  return 0;
}
