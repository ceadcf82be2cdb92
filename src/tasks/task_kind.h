// The task table: one row per task kind holds everything the rest of the
// program needs to know of it — its configuration name, its log family, its
// main-log lines, its deadline rule, the central-server paths it uses and the
// class that runs a firing. The task manager, check, run, validate, the
// metrics labels, the usage text and the tests' lists of log names all
// iterate the table; a name it does not know is an error everywhere.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "tasks/lowering_slot.h"
#include "tasks/task_context.h"

namespace qos {

// What the kinds keep across their firings, one per task manager (and one
// per check, which never waits for anything in it).
struct TaskState {
  LoweringSlot lowering;  // QosLimit's pending lowering
};

// What one firing's body works with.
struct Firing {
  const TaskContext& tc;    // configuration, agent's context, NETCONF options, effects
  const Context& deadline;  // the firing's deadline; ends with the agent too
  int64_t task_delay;       // the entry's taskDelay, defaulted
  TaskState& state;
};

struct TaskKind {
  const char* name;      // the cronTask name, "QosLimit"
  const char* log_name;  // the family of its log files, "limitTask"
  // The firing's lines on the main log: the body's error (INFO, %v), the
  // deadline passed first (ERROR, %d the time-out), the agent stopped first
  // (INFO).
  const char* finished_with_error;
  const char* timed_out;
  const char* cancelled;
  // The deadline is taskTimeout plus taskDelay (the body may wait the delay).
  bool deadline_adds_delay;
  // The central server's paths the task asks or posts to (metrics labels).
  std::span<const char* const> central_paths;
  // Runs one firing: builds the task's class on the firing and runs it.
  Result<void> (*run)(const Firing& firing);
};

// Every kind, in the order QosLimit, QosQueue, QosCollector, QosAclIpGroup,
// QosGlobalPolicy.
std::span<const TaskKind> TaskKinds();
// The kind of a cronTask name (exact case), or nullptr.
const TaskKind* FindTaskKind(std::string_view name);

// An entry's limit of one firing and its delay, in seconds: taskTimeout (30
// when not positive) and taskDelay (180 when not positive).
int64_t TimeoutSeconds(const Task& entry);
int64_t DelaySeconds(const Task& entry);

}  // namespace qos
