// The command-line grammar: commands, their operands, options anywhere.
#include "cli/args.h"

#include <gtest/gtest.h>

#include "base/strf.h"

namespace qos::cli {
namespace {

std::string Show(const Result<Args>& r) {
  if (!r) return "error: " + r.error().text();
  static const char* const kNames[] = {"daemon", "validate", "run", "check", "help", "version"};
  std::string tasks;
  for (const auto& t : r->tasks) tasks += " " + t;
  return Strf("%s root=%s tasks=[%s] json=%v", kNames[static_cast<int>(r->command)], r->root,
              tasks.empty() ? "" : tasks.substr(1), r->json);
}

TEST(ParseArgs, CommandsOperandsAndOptions) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  const Case cases[] = {
      {{}, "daemon root= tasks=[] json=false"},
      {{"--root", "/srv/kg"}, "daemon root=/srv/kg tasks=[] json=false"},
      {{"--root=rel/kg"}, "daemon root=rel/kg tasks=[] json=false"},
      {{"validate", "--root", "/srv/kg"}, "validate root=/srv/kg tasks=[] json=false"},
      {{"--root", "/a", "run", "QosQueue", "--root", "/b"},
       "run root=/b tasks=[QosQueue] json=false"},
      {{"run", "qoslimit"}, "run root= tasks=[qoslimit] json=false"},  // names are checked later
      {{"check"}, "check root= tasks=[] json=false"},
      {{"check", "--json", "QosLimit", "QosQueue"},
       "check root= tasks=[QosLimit QosQueue] json=true"},
      {{"--json", "check"}, "check root= tasks=[] json=true"},
      // Help and version win over whatever follows.
      {{"run", "--help"}, "help root= tasks=[] json=false"},
      {{"-h"}, "help root= tasks=[] json=false"},
      {{"validate", "--version", "--frob"}, "version root= tasks=[] json=false"},

      {{"--frob"}, "error: unknown argument: --frob"},
      {{"-x", "validate"}, "error: unknown argument: -x"},
      {{"start"}, "error: unknown argument: start"},
      {{"--root"}, "error: --root needs a directory"},
      {{"--root="}, "error: --root needs a directory"},
      {{"run"}, "error: run needs exactly one task"},
      {{"run", "QosQueue", "QosLimit"}, "error: run needs exactly one task"},
      {{"validate", "QosQueue"}, "error: validate takes no task: QosQueue"},
      {{"validate", "--json"}, "error: --json belongs to check"},
      {{"--json"}, "error: --json belongs to check"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(Show(ParseArgs(c.args)), c.want) << joined;
  }
}

TEST(ParseArgs, ForceBelongsToRun) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  const Case cases[] = {
      {{"run", "QosQueue", "--force"}, "force tasks=[QosQueue]"},
      {{"--force", "run", "QosLimit"}, "force tasks=[QosLimit]"},
      {{"run", "QosLimit"}, "no force tasks=[QosLimit]"},
      {{"check", "--force"}, "error: --force belongs to run"},
      {{"--force"}, "error: --force belongs to run"},
  };
  for (const Case& c : cases) {
    auto r = ParseArgs(c.args);
    const std::string got = !r ? "error: " + r.error().text()
                               : std::string(r->force ? "force" : "no force") + " tasks=[" +
                                     (r->tasks.empty() ? "" : r->tasks[0]) + "]";
    EXPECT_EQ(got, c.want) << c.args[0];
  }
}

}  // namespace
}  // namespace qos::cli
