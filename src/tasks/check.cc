/*
 * Fires task bodies once with effects that record instead of act, then prints the records and
 * returns an exit status. CheckTasks refuses a bad configuration or task name before anything
 * runs, then gives every name in turn to CheckOne, where CheckEffects fills one TaskFindings while
 * the body works. The printers run after the last task, so the output stays empty until all
 * findings are in. RunCheck is the command's way in: it sets the process-wide log and HTTP
 * settings that the bodies need first.
 */
#include "tasks/check.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>

#include "api/json_codec.h"
#include "api/records.h"
#include "base/strf.h"
#include "base/thread_annotations.h"
#include "http/client.h"
#include "log/logger.h"
#include "tasks/effects.h"
#include "tasks/task_context.h"
#include "tasks/task_kind.h"
#include "tasks/task_manager.h"

namespace qos {
namespace {

using ordered_json = nlohmann::ordered_json;

// The limit for one post across all its switches, in the text form; the JSON form carries the
// whole body.
constexpr size_t kReportRowsShown = 5;

// What one task's firing would have done.
struct TaskFindings {
  std::string task;
  std::string firing;                // the id a run's change journal would name it by
  std::vector<SwitchPlan> switches;  // one per switch, in the order first planned
  struct Posting {
    std::string url;
    std::string body;
  };
  std::vector<Posting> posts;
  struct AlertText {
    std::string title, module, swip, cause;
  };
  std::vector<AlertText> alerts;
  struct Failure {
    std::string swip, error;
  };
  std::vector<Failure> failures;
  // With commitMode set: the mode a write would use on each switch opened,
  // or why none can be used there.
  std::map<std::string, std::string> commit_modes;

  // False when no switch was planned at all, so a task that planned nothing and failed nowhere
  // reads as in sync.
  bool Pending() const {
    return std::any_of(switches.begin(), switches.end(),
                       [](const SwitchPlan& p) { return !p.InSync(); });
  }
  // A failure outranks planned changes: three changes on one switch and an error on another give
  // "error". CheckTasks ranks whole tasks the same way.
  const char* Status() const {
    return !failures.empty() ? "error" : Pending() ? "changes pending" : "in sync";
  }
};

// Records instead of acting. A switch planned twice in one firing (the
// policy task's rate limits, then its policies) shows as one switch.
class CheckEffects final : public TaskEffects {
 public:
  // The findings stay the caller's and must outlive this object; every method that records takes
  // the mutex first.
  explicit CheckEffects(TaskFindings& out) : out_(out) {}
  bool Performs() const override { return false; }
  void Planned(const SwitchPlan& plan) override {
    MutexLock lk(mu_);
    auto it = std::find_if(out_.switches.begin(), out_.switches.end(),
                           [&](const SwitchPlan& p) { return p.swip == plan.swip; });
    if (it == out_.switches.end()) {
      out_.switches.push_back(plan);
      return;
    }
    // Only the changes and the note of a later plan are merged; the switch keeps its first place
    // in the list. Two changes with note "a", then one change with note "b", become three changes
    // with note "a; b".
    it->changes.insert(it->changes.end(), plan.changes.begin(), plan.changes.end());
    if (!plan.note.empty()) it->note += (it->note.empty() ? "" : "; ") + plan.note;
  }
  Result<void> Edit(const std::string&, const char*,
                    const std::function<Result<void>()>&) override {
    // The function holding the write is dropped without being called.
    return {};
  }
  void Refused(const std::string&, const char*, const Error&) override {}
  void CommitModeOffered(const std::string& swip, const Result<CommitMode>& mode) override {
    MutexLock lk(mu_);
    // A later offer for the same switch replaces the earlier one. Both printers look the mode up
    // by the address of a planned switch, so a mode recorded without a plan is not shown.
    out_.commit_modes[swip] =
        mode ? std::string(CommitModeName(*mode)) : "none (" + mode.error().text() + ")";
  }
  Result<void> Post(const std::string& url, const std::string& body, const Context&) override {
    MutexLock lk(mu_);
    out_.posts.push_back({url, body});
    // Success is reported so that the body carries on as it would after a real post.
    return Ok();
  }
  void Alert(const std::string& title, const std::string& module, const std::string&,
             const std::string& swip, const std::string& cause) override {
    MutexLock lk(mu_);
    out_.alerts.push_back({title, module, swip, cause});
  }
  void Failed(const std::string& swip, const Error& err) override {
    MutexLock lk(mu_);
    out_.failures.push_back({swip, err.text()});
  }
  // The check lists plans and failures; an ERROR line that ends no step is
  // already on standard error.
  void Flagged(const std::string&, const std::string&) override {}

 private:
  Mutex mu_;
  TaskFindings& out_ GUARDED_BY(mu_);
};

// The first match counts, enabled or not, because a task named on purpose may be checked while it
// is disabled. The pointer leads into cfg and is null when there is no entry; CheckOne then uses a
// default Task.
const Task* EntryFor(const Config& cfg, const std::string& name) {
  for (const Task& t : cfg.cron_task)
    if (t.task_name == name) return &t;
  return nullptr;
}

// One firing under the entry's deadline (taskTimeout, 30 s when not positive;
// the check never waits out a lowering, so QosLimit gets no taskDelay on top).
TaskFindings CheckOne(const Config& cfg, const TaskKind& kind, const Context& app) {
  TaskFindings found{.task = kind.name, .firing = NewFiringId()};
  CheckEffects fx(found);
  const Task* entry = EntryFor(cfg, kind.name);
  const Task defaults;
  const int64_t timeout = TimeoutSeconds(entry ? *entry : defaults);
  const Context deadline = Context::WithTimeout(app, BoundedSeconds(timeout));
  const TaskContext tc{cfg, app, NetconfOptionsOf(cfg), fx, deadline};
  TaskState unused;  // the check never waits for a lowering
  // The error a body returns has been reported through Failed already.
  (void)kind.run(Firing{tc, deadline, DelaySeconds(entry ? *entry : defaults), unused});
  // Checked even when the body came back normally, since plans cut short must not pass for a full
  // result. The time-out is tested first, so a firing both late and cancelled is listed once. The
  // empty switch address marks a failure of the whole task, printed without a prefix.
  if (deadline.deadline_exceeded())
    found.failures.push_back({"", Strf("%s Task timed out after %d s", kind.name, timeout)});
  else if (app.done())
    found.failures.push_back({"", Strf("%s Task cancelled", kind.name)});
  return found;
}

// Values in the text form come from the server, the switches and their
// error texts: control bytes are escaped as in the log lines, so none can
// move the terminal's cursor or start a line that looks like ours.
std::string Text(const std::string& v) { return EscapeControls(v); }

// The dash keeps a missing value visible in the columns; the JSON form keeps the empty string.
std::string Shown(const std::string& v) { return v.empty() ? "-" : Text(v); }

// A plain text prefix test: with a base of 20 characters, a URL of 32 that starts with it shows
// its last 12. Any other URL, such as the robot's, stays whole.
std::string Path(const Config& cfg, const std::string& url) {
  const std::string& base = cfg.switch_qos_server.url;
  return url.starts_with(base) ? url.substr(base.size()) : url;
}

std::optional<PostIpMac> DecodeReport(const std::string& body) {
  // Parsing with exceptions off gives a discarded value for broken text, which must be tested
  // before decoding. The empty result tells the printers to treat the body as something other than
  // a report.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  PostIpMac report;
  if (parsed.is_discarded() || !DecodeJson(parsed, report)) return std::nullopt;
  return report;
}

// A switch without an interface list counts as zero: lists of 3, none and 4 entries give 7.
size_t Entries(const PostIpMac& r) {
  size_t n = 0;
  for (const auto& sw : r.switches) n += sw.interfaces ? sw.interfaces->size() : 0;
  return n;
}

void PrintSwitch(std::ostream& out, const SwitchPlan& p, bool failed_here,
                 const std::string* commit_mode) {
  auto print_commit_mode = [&] {
    if (commit_mode) out << "    commit mode: " << Text(*commit_mode) << "\n";
  };
  // An error may have come before the planning was complete, so an empty plan beside a failure on
  // the same switch must not be called in sync.
  if (p.InSync()) {
    out << "  " << Text(p.swip)
        << (failed_here ? ": no change planned before the error\n" : ": in sync\n");
    print_commit_mode();
    return;
  }
  out << "  " << Text(p.swip) << ": " << p.changes.size()
      << (p.changes.size() == 1 ? " change" : " changes");
  if (!p.note.empty()) out << ", " << Text(p.note);
  out << "\n";
  print_commit_mode();
  // Widths are taken from the escaped text, as printed, because escaping can lengthen a value.
  // With items of 4 and 9 bytes the padding is 7 and 2 spaces, and the subtractions below cannot
  // go under zero.
  size_t item_width = 0, current_width = 0;
  for (const auto& c : p.changes) {
    item_width = std::max(item_width, Text(c.item).size());
    current_width = std::max(current_width, Shown(c.current).size());
  }
  for (const auto& c : p.changes) {
    const std::string item = Text(c.item);
    const std::string current = Shown(c.current);
    out << "    " << item << std::string(item_width - item.size() + 2, ' ') << current
        << std::string(current_width - current.size(), ' ') << " → " << Shown(c.wanted) << "\n";
  }
}

void PrintText(std::ostream& out, const Config& cfg, const std::vector<TaskFindings>& all,
               int status) {
  for (const auto& t : all) {
    out << t.task << "\n";
    for (const auto& p : t.switches) {
      auto mode = t.commit_modes.find(p.swip);
      PrintSwitch(out, p,
                  std::any_of(t.failures.begin(), t.failures.end(),
                              [&](const auto& f) { return f.swip == p.swip; }),
                  mode == t.commit_modes.end() ? nullptr : &mode->second);
    }
    for (const auto& post : t.posts) {
      const auto report = DecodeReport(post.body);
      if (!report) {
        out << "  would post " << Text(Path(cfg, post.url)) << ": " << post.body.size()
            << " bytes\n";
        continue;
      }
      const size_t n = report->switches.size();
      out << "  would post " << Text(Path(cfg, post.url)) << ": " << Entries(*report)
          << (Entries(*report) == 1 ? " entry from " : " entries from ") << n
          << (n == 1 ? " switch\n" : " switches\n");
      // The count runs on across switches, and the break leaves only the inner loop; once five
      // rows are out, later switches stop at their first entry. Lists of 3 and 4 entries print 3
      // and 2 rows, then "2 more".
      size_t shown = 0;
      for (const auto& sw : report->switches) {
        if (!sw.interfaces) continue;
        for (const auto& e : *sw.interfaces) {
          if (shown == kReportRowsShown) break;
          ++shown;
          out << "    " << Text(sw.swip) << "  " << Text(e.ip) << "  " << Text(e.mac) << "  "
              << Text(e.if_name) << "\n";
        }
      }
      if (Entries(*report) > shown) out << "    … " << Entries(*report) - shown << " more\n";
    }
    if (t.switches.empty() && t.posts.empty() && t.failures.empty())
      out << "  nothing to do (see the log lines above)\n";
    for (const auto& a : t.alerts)
      out << "  would alert: " << Text(a.title) << " | " << Text(a.module) << " | " << Shown(a.swip)
          << " | " << Text(a.cause) << "\n";
    for (const auto& f : t.failures)
      out << "  error: " << (f.swip.empty() ? "" : Text(f.swip) + ": ") << Text(f.error) << "\n";
  }
  out << (status == kCheckInSync    ? "no changes pending"
          : status == kCheckPending ? "changes pending"
                                    : "error")
      << "\n";
}

void PrintJson(std::ostream& out, const Config& cfg, const std::vector<TaskFindings>& all,
               int status) {
  ordered_json tasks = ordered_json::array();
  for (const auto& t : all) {
    ordered_json switches = ordered_json::array();
    for (const auto& p : t.switches) {
      ordered_json changes = ordered_json::array();
      for (const auto& c : p.changes)
        changes.push_back({{"item", c.item}, {"current", c.current}, {"wanted", c.wanted}});
      ordered_json s = {{"switch", p.swip}, {"inSync", p.InSync()}, {"changes", changes}};
      // The note and commitMode keys are left out when there is nothing to say, so a reader of the
      // JSON must treat both as optional.
      if (!p.note.empty()) s["note"] = p.note;
      if (auto mode = t.commit_modes.find(p.swip); mode != t.commit_modes.end())
        s["commitMode"] = mode->second;
      switches.push_back(std::move(s));
    }
    ordered_json posts = ordered_json::array();
    for (const auto& post : t.posts) {
      // Parsed again as ordered JSON to keep the body's own key order. A body that is not JSON
      // goes in as a string, and one that is no report merely lacks the entries count.
      ordered_json body = ordered_json::parse(post.body, nullptr, false);
      const auto report = DecodeReport(post.body);
      ordered_json p = {{"path", Path(cfg, post.url)}};
      if (report) p["entries"] = Entries(*report);
      p["body"] = body.is_discarded() ? ordered_json(post.body) : body;
      posts.push_back(std::move(p));
    }
    ordered_json alerts = ordered_json::array();
    for (const auto& a : t.alerts)
      alerts.push_back(
          {{"title", a.title}, {"module", a.module}, {"switch", a.swip}, {"cause", a.cause}});
    ordered_json errors = ordered_json::array();
    for (const auto& f : t.failures) errors.push_back({{"switch", f.swip}, {"error", f.error}});
    tasks.push_back({{"task", t.task},
                     {"firing", t.firing},
                     {"status", t.Status()},
                     {"switches", switches},
                     {"posts", posts},
                     {"alerts", alerts},
                     {"errors", errors}});
  }
  const char* overall = status == kCheckInSync    ? "in sync"
                        : status == kCheckPending ? "changes pending"
                                                  : "error";
  ordered_json doc = {{"status", overall}, {"exitCode", status}, {"tasks", tasks}};
  // Switch text may hold invalid UTF-8, on which dump would throw by default; the replace handler
  // substitutes those bytes instead.
  out << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

}  // namespace

int CheckTasks(const Config& cfg, const std::vector<std::string>& tasks, bool json,
               std::ostream& out, const Context& app) {
  if (auto in_range = CheckRanges(cfg); !in_range) {
    std::cerr << "check: " << in_range.error().text() << "\n";
    return kCheckError;
  }
  const auto& nc = cfg.netconf_user_config;
  if (nc.user_name.empty() || nc.password.empty()) {
    std::cerr << "check: config yaml has no NetConfUserConfig\n";
    return kCheckError;
  }
  // Names given by the caller are kept as they are, repeats included. Only the list drawn from
  // cronTask drops disabled entries and duplicates: A, B, A gives A, B.
  std::vector<std::string> names = tasks;
  if (names.empty())
    for (const Task& t : cfg.cron_task)
      if (t.enable && std::find(names.begin(), names.end(), t.task_name) == names.end())
        names.push_back(t.task_name);
  // All names are looked up before the first firing, so a wrong last name costs no run, and the
  // dereference of FindTaskKind further down relies on this.
  for (const auto& name : names) {
    if (!FindTaskKind(name)) {
      std::cerr << Strf("check: unknown task type: %s\n", name);
      return kCheckError;
    }
  }
  if (names.empty()) {
    std::cerr << "check: no task enabled in cronTask and none named\n";
    return kCheckError;
  }

  std::vector<TaskFindings> all;
  all.reserve(names.size());
  // One after another, each deadline starting at its own turn: three tasks of 30 s may take about
  // 90 s.
  for (const auto& name : names) all.push_back(CheckOne(cfg, *FindTaskKind(name), app));
  // The status only climbs, from in sync to pending to error: a failed task followed by a pending
  // one stays an error.
  int status = kCheckInSync;
  for (const auto& t : all) {
    if (!t.failures.empty())
      status = kCheckError;
    else if (t.Pending() && status == kCheckInSync)
      status = kCheckPending;
  }
  if (json)
    PrintJson(out, cfg, all, status);
  else
    PrintText(out, cfg, all, status);
  out.flush();
  return status;
}

int RunCheck(const Config& cfg, const std::vector<std::string>& tasks, bool json) {
  // Logs go to standard error so that standard output holds the result alone and the JSON can be
  // piped.
  SetLogToStandardError(true);
  SetMaxLogLineBytes(PositiveOr(cfg.log.max_line_bytes, kDefaultMaxLogLineBytes));
  ConfigureHttpClient({.ca_file = cfg.switch_qos_server.ca_file,
                       .ca_file_for = cfg.switch_qos_server.url,
                       .max_answer_bytes = PositiveOr(cfg.switch_qos_server.max_answer_bytes,
                                                      kDefaultMaxAnswerBytes)});
  // The background context is never cancelled, so here a task is cut short by its own deadline
  // only.
  return CheckTasks(cfg, tasks, json, std::cout, Context::Background());
}

}  // namespace qos
