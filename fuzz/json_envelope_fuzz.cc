// An answer body from the central server: the envelope check of the HTTP
// client, then the decoding of data into every record a task asks for.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "http/client.h"

namespace {

template <class T>
void DecodeInto(const nlohmann::json& data) {
  T out{};
  (void)qos::DecodeJson(data, out);
  // What decoded must encode again: the records go back to the server.
  (void)qos::EncodeJson(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  qos::APIResponse env;
  if (qos::ParseAnswer(body, &env)) return 0;
  DecodeInto<std::vector<qos::KgSwitchInfo>>(env.data);
  DecodeInto<qos::KgInterfaceResp>(env.data);
  DecodeInto<qos::BurstIpResp>(env.data);
  DecodeInto<qos::BurstWithUplinkPortResp>(env.data);
  DecodeInto<qos::PostIpMac>(env.data);
  return 0;
}
