/*
 * Turns the words after the program name into an Args value and builds the help text. ParseArgs
 * sorts the words in one pass and checks how they combine only afterwards, because an option may
 * stand before the command it belongs to. Usage takes its task list from TaskKinds(), so that part
 * of the text follows the task table. Neither function prints or exits; a usage error goes back to
 * the caller in the Result.
 */
#include "cli/args.h"

#include "base/strf.h"
#include "tasks/task_manager.h"

namespace qos::cli {

Result<Args> ParseArgs(const std::vector<std::string>& argv) {
  Args out;
  bool have_command = false;
  std::vector<std::string> operands;  // words after the command
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // Returns a fresh Args at once: options already read are dropped and later words are not
    // looked at, but a bad word earlier on the line has already failed.
    if (a == "--help" || a == "-h") return Args{.command = Command::kHelp};
    if (a == "--version") return Args{.command = Command::kVersion};
    if (a == "--root" || a.starts_with("--root=")) {
      if (a == "--root") {
        if (i + 1 == argv.size()) return Fail(Error("--root needs a directory"));
        // The increment consumes the directory word, so the loop does not read it again as an
        // argument.
        out.root = argv[++i];
      } else {
        // "--root=" is 7 characters long, so "--root=/srv/qos" leaves "/srv/qos".
        out.root = a.substr(7);
      }
      if (out.root.empty()) return Fail(Error("--root needs a directory"));
    } else if (a == "--json") {
      out.json = true;
    } else if (a == "--force") {
      out.force = true;
    } else if (have_command && !(a.size() > 1 && a[0] == '-')) {
      // Once a command is set, even a command name lands here: "check run" gives the operand
      // "run". A lone "-" is an operand too, while "-x" falls through to the error.
      operands.push_back(a);
    } else if (a == "validate" || a == "run" || a == "check") {
      out.command = a == "validate" ? Command::kValidate
                    : a == "run"    ? Command::kRun
                                    : Command::kCheck;
      have_command = true;
    } else {
      return Fail(MakeError("unknown argument: %s", a));
    }
  }

  // Without a command word the command is still kDaemon, so both options are refused there as
  // well.
  if (out.json && out.command != Command::kCheck) return Fail(Error("--json belongs to check"));
  if (out.force && out.command != Command::kRun) return Fail(Error("--force belongs to run"));
  switch (out.command) {
    case Command::kValidate:
      if (!operands.empty()) return Fail(MakeError("validate takes no task: %s", operands[0]));
      break;
    case Command::kRun:
      if (operands.size() != 1) return Fail(Error("run needs exactly one task"));
      break;
    // check takes any number of tasks, and the daemon has no operands because they are collected
    // only after a command word.
    default:
      break;
  }
  out.tasks = std::move(operands);
  return out;
}

std::string Usage() {
  std::string tasks;
  for (const TaskKind& k : TaskKinds()) {
    std::string name = k.name;
    // Pads to 18 columns so the log paths line up; a longer name would be cut.
    name.resize(18, ' ');
    tasks += Strf("  %s logs/%s_YYYYMMDD.log\n", name, k.log_name);
  }
  return "Usage: qos-agent [--root DIR] [COMMAND]\n"
         "\n"
         "Without a command the agent runs as the daemon: every enabled cronTask entry\n"
         "on its schedule, until SIGINT or SIGTERM.\n"
         "\n"
         "Commands:\n"
         "  validate           check the configuration without touching the network;\n"
         "                     prints one problem per line on standard output,\n"
         "                     exit 0 when there is none, 1 otherwise\n"
         "  run TASK [--force] one firing of TASK now, with its effects, deadline,\n"
         "                     log lines and alerts; exit 0 when it ended without error;\n"
         "                     --force writes past the change budget and the rate-drop\n"
         "                     limit (safety settings) for this one firing\n"
         "  check [TASK...] [--json]\n"
         "                     what each task would change, reading only; exit 0 in\n"
         "                     sync, 2 changes pending, 1 error\n"
         "\n"
         "Tasks and their log files:\n" +
         tasks +
         "\n"
         "Options:\n"
         "  --root DIR         the agent's root: DIR/conf/default.yaml, DIR/logs; runs\n"
         "                     from DIR/bin, so relative paths in the configuration\n"
         "                     mean what they mean there (default: the working\n"
         "                     directory is the root's bin/)\n"
         "  --help             this text\n"
         "  --version          version and git revision of the build\n";
}

}  // namespace qos::cli
