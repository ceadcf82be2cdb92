// The port parsed from a global traffic-policy name: on success it is the
// text after the last "_", and a name that parses has one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tasks/policy_logic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  auto port = qos::ParsePortFromPolicyName(name);
  if (!port) return 0;
  const size_t us = name.rfind('_');
  if (us == std::string::npos || *port != name.substr(us + 1) || port->empty()) {
    fprintf(stderr, "policy_name_fuzz: \"%s\" gave port \"%s\"\n", name.c_str(), port->c_str());
    abort();
  }
  return 0;
}
