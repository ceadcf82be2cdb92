// What a switch's reply goes through: the shallow envelope scan of the
// session, the rpc-error, ok and data extraction, and the reading of the
// data content into the records of every device operation. The envelope
// scan's bulk stepping over content is checked against reading every token,
// and each operation's reading of the data in the scan's own pass against
// reading the content's text after it.
//
// Input: byte 0 bit 0 set: the rest is a whole <rpc-reply> message; clear: the
// rest is the content of <data> itself, handed straight to the readers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/strf.h"
#include "log/logger.h"
#include "netconf/op_results.h"
#include "netconf/reply_reader.h"
#include "netconf/requests.h"
#include "netconf/session.h"
#include "netconf/xml_scan.h"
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

template <class R>
std::string Shown(const R& got) {
  return got ? qos::Strf("%+v", *got) : "error: " + got.error().text();
}

// Each operation: its reader, and what it makes of a reply, as text.
struct Op {
  std::function<std::shared_ptr<qos::DataReader>()> reader;
  std::function<std::string(const qos::DataReply&)> result;
};
template <class Result>
Op OpOf(std::shared_ptr<qos::DataReader> (*reader)(), Result (*result)(const qos::DataReply&)) {
  return {reader, [result](const qos::DataReply& r) { return Shown(result(r)); }};
}
const Op kOps[] = {
    OpOf(qos::InterfaceDsLevelReader, qos::GetInterfaceDsLevelResult),
    OpOf(qos::InterfacesQosLrReader, qos::GetInterfacesQosLrResult),
    OpOf(qos::GlobalTrafficPolicyReader, qos::GetGlobalTrafficPolicyResult),
    OpOf(qos::ArpTableReader, qos::GetArpTableResult),
    OpOf(qos::ArpTableForSwitch6850Reader, qos::GetArpTableForSwitch6850Result),
    OpOf(qos::MacAddressReader, qos::GetMacAddressResult),
    OpOf(qos::Ipv4AclGroupReader, qos::GetIpv4AclGroupResult),
    OpOf(qos::Ipv6AclGroupReader, qos::GetIpv6AclGroupResult),
    {[] {
       return std::make_shared<qos::EntriesReader<qos::System>>(
           std::span<const std::string_view>());
     },
     [](const qos::DataReply& r) { return Shown(r.Entries<qos::System>({})); }},
};

std::string Children(const std::vector<qos::XmlChild>& children) {
  std::string out;
  for (const auto& c : children)
    out += qos::Strf("%s %d %d %d %d;", c.name, c.begin, c.content_begin, c.content_end, c.end);
  return out;
}

// The scan with an operation's reader ends as the scan alone does, and what
// the reader read is what the operation reads from the content's text.
void ReadInTheScansPass(const std::string& text, const qos::Result<qos::XmlEnvelope>& alone) {
  for (const Op& op : kOps) {
    auto reader = op.reader();
    qos::EnvelopeScan scan(text);
    qos::Result<void> scanned = scan.ReadRoot();
    if (scanned) scanned = scan.ReadRest(reader.get());
    if (scanned.has_value() != alone.has_value()) __builtin_trap();
    if (!alone) {
      if (scanned.error().text() != alone.error().text()) __builtin_trap();
      continue;
    }
    if (Children(scan.envelope().children) != Children(alone->children)) __builtin_trap();
    const qos::RpcReply reply{text, alone->children};
    auto data = qos::DataChild(reply);
    if (!data) continue;
    const std::string content =
        text.substr((*data)->content_begin, (*data)->content_end - (*data)->content_begin);
    const qos::DataReply in_pass(text, (*data)->content_begin, (*data)->content_end, reader);
    if (op.result(in_pass) != op.result(qos::DataReply(content))) __builtin_trap();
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
  ReadInTheScansPass(text, env);
  if (!env) return 0;
  qos::RpcReply reply{text, env->children};
  (void)qos::RpcErrors(reply);
  (void)qos::OkContent(reply);
  auto content = qos::DataContent(reply);
  if (content) ReadAsEveryRecord(*content);
  return 0;
}
