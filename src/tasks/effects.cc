/*
 * Carries out a task firing's writes, report and alerts, and keeps a journal record of each edit
 * and refusal. A switch's plan is stored first, so that the edits that follow can list its
 * changes. Lines of an edit made inside an open commit are held per switch until the commit ends,
 * because only then is their outcome known; other lines are queued at once. Flush hands the queue
 * to the journal. One mutex guards the plans, the held lines and the queue.
 */
#include "tasks/effects.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

#include "alert/dingtalk.h"
#include "base/metrics_hooks.h"
#include "http/client.h"
#include "log/journal.h"

namespace qos {
namespace {

// Local time with its offset: "2025-03-05T10:11:12+08:00".
std::string Rfc3339Now() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  // +0800 → +08:00; built by concatenation, which g++ 12's -Wrestrict
  // does not misread as an overlapping copy the way it does insert().
  if (n < 5) return std::string(buf, n);
  // With n = 24, "2025-03-05T10:11:12+0800" is cut after 22 characters, giving "+08" + ":" + "00".
  return std::string(buf, n - 2) + ":" + std::string(buf + n - 2, 2);
}

}  // namespace

std::string NewFiringId() {
  static std::atomic<uint64_t> serial{0};
  static const uint64_t kSeed = std::random_device{}();
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[20];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  // The seed tells processes apart, the serial firings within one.
  const uint64_t mixed = (kSeed * 0x9E3779B97F4A7C15ULL) ^ serial.fetch_add(1);
  char id[48];
  // Folding the high half into the low one lets the eight hex digits depend on all 64 bits. Within
  // a process the serial changes the low half, so ids made in the same second still differ.
  std::snprintf(id, sizeof id, "%s-%08x", stamp, static_cast<unsigned>(mixed ^ (mixed >> 32)));
  return id;
}

void AgentEffects::Planned(const SwitchPlan& plan) {
  MutexLock lk(mu_);
  planned_[plan.swip] = plan.changes;  // a later plan for the switch is its next step's
}

Result<void> AgentEffects::Edit(const std::string& swip, const char* operation,
                                const std::function<Result<void>()>& edit) {
  // Runs before mu_ is taken, so a slow switch does not hold up threads working on other switches.
  Result<void> done = edit();
  AddJournalLine(swip, operation, done ? "written" : "failed", done ? nullptr : &done.error());
  return done;
}

void AgentEffects::Refused(const std::string& swip, const char* operation, const Error& why) {
  AddJournalLine(swip, operation, "refused", &why);
}

void AgentEffects::CommitStarted(const std::string& swip, CommitMode mode) {
  // With no entry opened, AddJournalLine labels the edits "running" and queues them immediately,
  // and CommitEnded finds nothing to settle.
  if (mode == CommitMode::kRunning) return;
  MutexLock lk(mu_);
  open_changes_[swip] = {.mode = mode};
}

void AgentEffects::CommitEnded(const std::string& swip, const TransactionReport& report) {
  // Counted before the lookup, so a commit without held lines still reaches the metric.
  metrics::CountCommit(label_.task, CommitResultName(report.result));
  MutexLock lk(mu_);
  auto it = open_changes_.find(swip);
  if (it == open_changes_.end()) return;
  // An edit the candidate took shares the change's end; the edit that
  // failed keeps its own.
  for (nlohmann::ordered_json& line : it->second.lines) {
    if (line["outcome"] == "written") {
      line["outcome"] = CommitResultName(report.result);
      if (report.error) line["error"] = report.error->text();
    }
    // Indent -1 keeps the record on one line, and the replace handler substitutes invalid UTF-8,
    // where the default handler would throw.
    journal_lines_.push_back(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  open_changes_.erase(it);
}

void AgentEffects::AddJournalLine(const std::string& swip, const char* operation,
                                  const char* outcome, const Error* error) {
  if (!ActiveJournal()) return;
  using ordered_json = nlohmann::ordered_json;
  MutexLock lk(mu_);
  auto open = open_changes_.find(swip);
  ordered_json changes = ordered_json::array();
  // A switch with no stored plan gets an empty entry here, so its line carries an empty changes
  // array.
  for (const Change& c : planned_[swip])
    changes.push_back({{"item", c.item}, {"before", c.current}, {"after", c.wanted}});
  ordered_json line = {
      {"time", Rfc3339Now()},
      {"firing", label_.id},
      {"task", label_.task},
      {"kgGroup", cfg_.netconf_user_config.kg_group},
      {"switch", swip},
      {"operation", operation},
      {"changes", std::move(changes)},
      {"commitMode", open == open_changes_.end() ? std::string_view("running")
                                                 : CommitModeName(open->second.mode)},
      {"outcome", outcome}};
  if (error) line["error"] = error->text();
  // Held as JSON, not text, so CommitEnded can still rewrite the outcome and add the error.
  if (open != open_changes_.end()) {
    open->second.lines.push_back(std::move(line));
    return;
  }
  journal_lines_.push_back(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void AgentEffects::Flush() {
  std::vector<std::string> lines;
  {
    MutexLock lk(mu_);
    // Swapping empties the queue under the lock and leaves the disk write outside it; a second
    // Flush, such as the destructor's, appends only lines queued since.
    lines.swap(journal_lines_);
  }
  if (Journal* journal = ActiveJournal(); journal && !lines.empty()) (void)journal->Append(lines);
}

Result<void> AgentEffects::Post(const std::string& url, const std::string& body,
                                const Context& ctx) {
  return DoPost(url, body, nullptr, nullptr, &ctx);
}

void AgentEffects::Alert(const std::string& title, const std::string& module,
                         const std::string& kg_name, const std::string& swip,
                         const std::string& cause) {
  tally_->CountAlert();
  SendDingTalkNotificationFormat(cfg_, title, module, kg_name, swip, cause);
}

}  // namespace qos
