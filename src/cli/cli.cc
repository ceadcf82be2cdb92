#include "cli/cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/validate.h"
#include "metrics/build_info.h"
#include "tasks/agent.h"
#include "tasks/check.h"

namespace qos::cli {

namespace {

// Leaves without static destructors: a check's timed-out reads may still run.
[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

int Check(const Args& args) {
  auto cfg = LoadAgentConfig();
  if (!cfg) {
    std::fprintf(stderr, "check: %s\n", cfg.error().text().c_str());
    return 1;
  }
  // Shared with reads that may outlive the check: never destroyed.
  const Config* kept = new Config(std::move(*cfg));
  Exit(RunCheck(*kept, args.tasks, args.json));
}

int Validate() {
  std::vector<std::string> problems = ValidateConfig();
  for (const std::string& p : problems) std::printf("%s\n", p.c_str());
  return problems.empty() ? 0 : 1;
}

}  // namespace

int Main(int argc, char** argv, FiringBody body) {
  auto args = ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!args) {
    std::fprintf(stderr, "qos-agent: %s\n\n%s", args.error().text().c_str(), Usage().c_str());
    return 2;
  }
  switch (args->command) {
    case Command::kHelp:
      std::fputs(Usage().c_str(), stdout);
      return 0;
    case Command::kVersion:
      std::printf("qos-agent %s (revision %s)\n", metrics::BuildVersion(),
                  metrics::BuildRevision());
      return 0;
    default:
      break;
  }

  const TaskKind* kind = args->command == Command::kRun ? FindTaskKind(args->tasks[0]) : nullptr;
  if (args->command == Command::kRun && !kind) {
    std::fprintf(stderr, "run: unknown task type: %s\n", args->tasks[0].c_str());
    return 1;
  }
  // Every relative path (../conf/default.yaml, ../logs, the files the
  // configuration names) then means under DIR what it means under the
  // working directory's parent.
  if (!args->root.empty()) {
    const std::string bin = args->root + "/bin";
    if (::chdir(bin.c_str()) != 0) {
      std::fprintf(stderr, "qos-agent: --root %s: %s: %s\n", args->root.c_str(), bin.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }

  switch (args->command) {
    case Command::kValidate:
      return Validate();
    case Command::kRun:
      RunTaskOnce(std::move(body), *kind, args->force);
    case Command::kCheck:
      return Check(*args);
    default:
      RunAgent(std::move(body));
  }
}

}  // namespace qos::cli
