// Reading a whole file into memory, for the configuration and the files it
// names (known_hosts, the CA bundle).
#pragma once

#include <string>

#include "base/error.h"

namespace qos {

// The whole file. Errors: "open PATH: reason", "read PATH: reason".
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace qos
