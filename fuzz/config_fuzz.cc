// The configuration file's YAML decoding: any text gives a Config or an
// error, never an exception or a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)qos::DecodeConfig(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
