// TaskEffects: everything a task body does to the world besides reading it —
// edit-config writes, the report it posts, the alerts it raises — and the
// plans and failures it meets on the way. The agent's effects perform them;
// the check's effects (check.cc) record them and perform nothing, so the same
// body serves both.
//
// Log lines are not part of the seam: the check sends every logger to
// standard error process-wide (log/logger.h SetLogToStandardError).
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "config/config.h"
#include "netconf/transaction.h"

namespace qos {

// One intended change on a switch: an interface, rule or policy, what the
// switch holds now ("" when it holds nothing) and what a run would leave
// there ("" when it would remove it).
struct Change {
  std::string item;
  std::string current;
  std::string wanted;
  bool operator==(const Change&) const = default;
};

// What one switch step would change. No changes and no note: in sync.
struct SwitchPlan {
  std::string swip;
  std::vector<Change> changes;
  // A condition on the changes ("would lower after 180 s, after a second read").
  std::string note;
  bool InSync() const { return changes.empty(); }
};

// What one firing met, as the agent's effects saw it: the failures its steps
// reported, the alerts it raised and the ERROR lines that ended no step. A
// firing that met any of them failed, whatever its body returned. Shared by
// the firing's wrapper and its body, which may outlive the wrapper; any of the
// body's threads may count.
class FiringTally {
 public:
  void CountFailure() { failures_.fetch_add(1, std::memory_order_relaxed); }
  void CountAlert() { alerts_.fetch_add(1, std::memory_order_relaxed); }
  void CountFlag() { flags_.fetch_add(1, std::memory_order_relaxed); }
  // How many things went wrong: reported failures, or the alerts and flags
  // when they outnumber them (every failing step alerts at most once).
  int Troubles() const {
    const int failures = failures_.load(std::memory_order_relaxed);
    const int alerts = alerts_.load(std::memory_order_relaxed);
    return std::max(failures, alerts) + flags_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<int> failures_{0};
  std::atomic<int> alerts_{0};
  std::atomic<int> flags_{0};
};

using FiringTallyPtr = std::shared_ptr<FiringTally>;

class TaskEffects {
 public:
  virtual ~TaskEffects() = default;

  // False in the check: writes, posts and alerts are only recorded, and a
  // body must not wait for anything a real run would wait for.
  virtual bool Performs() const = 0;
  // A switch step's plan, once it is known and before any write of it.
  virtual void Planned(const SwitchPlan& plan) = 0;
  // One edit-config of a planned change on swip; edit runs it on the step's
  // session. operation names it in the change journal ("set-ds-trust").
  virtual Result<void> Edit(const std::string& swip, const char* operation,
                            const std::function<Result<void>()>& edit) = 0;
  // A planned write the agent will not make (a value it refuses to write).
  virtual void Refused(const std::string& swip, const char* operation, const Error& why) = 0;
  // The edits on swip from here to CommitEnded are one change, made in mode
  // (never kAuto; kRunning: each edit lands as it is accepted).
  virtual void CommitStarted(const std::string& /*swip*/, CommitMode /*mode*/) {}
  virtual void CommitEnded(const std::string& /*swip*/, const TransactionReport& /*report*/) {}
  // With commitMode set, the mode a write on swip would use, from the hello
  // of a session just opened to it (an error: no mode can be used there).
  virtual void CommitModeOffered(const std::string& /*swip*/, const Result<CommitMode>& /*mode*/) {}
  // Posts a JSON body (the collector's report) to url.
  virtual Result<void> Post(const std::string& url, const std::string& body,
                            const Context& ctx) = 0;
  virtual void Alert(const std::string& title, const std::string& module,
                     const std::string& kg_name, const std::string& swip,
                     const std::string& cause) = 0;
  // A step failed (the body logs it as ever); swip is "" when no switch is
  // concerned (the central server).
  virtual void Failed(const std::string& swip, const Error& err) = 0;
  // An ERROR line the body logged that ends no step (an empty table where
  // entries were expected): the firing still counts as failed.
  virtual void Flagged(const std::string& swip, const std::string& what) = 0;
};

// A firing's name in the change journal and the check's output: unique per
// firing ("20250305T101112Z-3f9a0c1d").
std::string NewFiringId();

// Which firing the effects act for, for the change journal.
struct FiringLabel {
  std::string id;    // NewFiringId()
  std::string task;  // "QosQueue"
};

// The agent's effects: edits run, the report is posted over the shared HTTP
// client, alerts go to the DingTalk robot; plans are only logged by the
// bodies; failures, alerts and flags are counted in the firing's tally, and
// how each change ended in qos_commits_total. With a change journal
// installed, every edit and refusal becomes a journal line, written when the
// firing ends (Flush, or the destructor); an edit of a candidate's change
// carries how the change ended once it has. cfg must outlive it.
class AgentEffects final : public TaskEffects {
 public:
  AgentEffects(const Config& cfg, std::shared_ptr<FiringTally> tally, FiringLabel label = {})
      : cfg_(cfg), tally_(std::move(tally)), label_(std::move(label)) {}
  ~AgentEffects() override { Flush(); }
  bool Performs() const override { return true; }
  void Planned(const SwitchPlan& plan) override;
  Result<void> Edit(const std::string& swip, const char* operation,
                    const std::function<Result<void>()>& edit) override;
  void Refused(const std::string& swip, const char* operation, const Error& why) override;
  void CommitStarted(const std::string& swip, CommitMode mode) override;
  void CommitEnded(const std::string& swip, const TransactionReport& report) override;
  // Appends the firing's journal lines and flushes them to the disk.
  void Flush();
  Result<void> Post(const std::string& url, const std::string& body, const Context& ctx) override;
  void Alert(const std::string& title, const std::string& module, const std::string& kg_name,
             const std::string& swip, const std::string& cause) override;
  void Failed(const std::string&, const Error&) override { tally_->CountFailure(); }
  void Flagged(const std::string&, const std::string&) override { tally_->CountFlag(); }

 private:
  void AddJournalLine(const std::string& swip, const char* operation, const char* outcome,
                      const Error* error);

  // The journal lines of a candidate's change, held until it has ended.
  struct OpenChange {
    CommitMode mode = CommitMode::kCandidate;
    std::vector<nlohmann::ordered_json> lines;
  };

  const Config& cfg_;
  std::shared_ptr<FiringTally> tally_;
  const FiringLabel label_;
  Mutex mu_;  // a step over many switches plans and edits from several threads
  std::map<std::string, std::vector<Change>> planned_ GUARDED_BY(mu_);  // by switch
  std::vector<std::string> journal_lines_ GUARDED_BY(mu_);
  std::map<std::string, OpenChange> open_changes_ GUARDED_BY(mu_);  // by switch
};

}  // namespace qos
