// The command line: which command, which root, which tasks.
//
//   qos-agent [--root DIR] [validate | run TASK [--force] | check [TASK...] [--json]]
//   qos-agent --help | --version
//
// Options may stand before or after the command. No command is the daemon.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace qos::cli {

enum class Command { kDaemon, kValidate, kRun, kCheck, kHelp, kVersion };

struct Args {
  Command command = Command::kDaemon;
  std::string root;                // --root DIR; empty: the working directory is the root's bin/
  std::vector<std::string> tasks;  // run: exactly one; check: any number
  bool json = false;               // check --json
  bool force = false;              // run --force
};

// Parses the arguments after the program name. An error is a usage error
// ("unknown argument: --frob"); task names are not checked here.
Result<Args> ParseArgs(const std::vector<std::string>& args);

// The --help text.
std::string Usage();

}  // namespace qos::cli
