// An answer body from the central server, decoded into every record a task
// asks for two ways: straight from the text (DecodeAnswer, what the client
// does) and through the DOM (ParseAnswer, then DecodeJson of data). Both must
// end alike: the same records or the same error text, the same verdict on the
// envelope.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/answer.h"
#include "api/records.h"

namespace {

template <class T>
void Compare(const std::string& body) {
  T dom{}, walked{};
  bool dom_ok = false, walked_ok = false;
  qos::Result<void> want;
  qos::ApiResponse env;
  if (auto done = qos::ParseAnswer(body, &env); !done) {
    want = done;
  } else {
    dom_ok = true;
    if (!env.data.is_null()) {
      if (auto err = qos::DecodeJson(env.data, dom); !err)
        want = qos::Fail(qos::MakeError("解析Data到目标结构体失败: %w", err.error()));
    }
  }
  const qos::Result<void> got = qos::DecodeAnswer(body, &walked, &walked_ok);
  if (got.has_value() != want.has_value() || walked_ok != dom_ok) std::abort();
  if (!got && got.error().text() != want.error().text()) std::abort();
  // What decoded must encode again, and alike: the records go back to the server.
  if (got && qos::EncodeJson(walked).value_or("") != qos::EncodeJson(dom).value_or(""))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  Compare<std::vector<qos::KgSwitchInfo>>(body);
  Compare<qos::KgInterfaceResp>(body);
  Compare<qos::BurstIpResp>(body);
  Compare<qos::BurstWithUplinkPortResp>(body);
  Compare<qos::PostIpMac>(body);
  return 0;
}
