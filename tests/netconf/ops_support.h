// Helpers for the device-operation tests: the main log installed in a
// temporary root, read back as new lines since the last look.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "log/logger.h"
#include "support/temp_root.h"

namespace qos::testing {

class MainLogTail {
 public:
  // Installs a main logger writing under a fresh temporary root. Loggers live
  // for the whole process, so one per test binary.
  MainLogTail() {
    std::filesystem::create_directories(root_.Logs());
    InstallStd(new Logger(Level::kInfo, root_.Logs(), "main"));
  }
  // The messages logged since the previous call, as "LEVEL message".
  std::vector<std::string> Take() {
    std::string all = root_.MainLog();
    std::string fresh = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return LogMessages(fresh);
  }

 private:
  AgentRoot root_;
  size_t seen_ = 0;
};

}  // namespace qos::testing
