#include "support/task_env.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "api/records.h"
#include "log/logger.h"
#include "support/temp_root.h"
#include "switch-sim/tables.h"

namespace qos::testing {
namespace {

// One agent root for the whole test process, entered once: the task loggers
// resolve ../logs when first created and are never re-created.
AgentRoot& Root() {
  // Initialised on the first call only. The pointer is never deleted, so neither the directory nor
  // the logger writing into it goes away during static destruction.
  static AgentRoot* root = [] {
    auto* r = new AgentRoot;
    // AgentRoot creates only bin/ and conf/, so logs/ is made here before the main logger is
    // pointed at it.
    std::filesystem::create_directories(r->Logs());
    std::filesystem::current_path(r->Bin());
    InstallStd(new Logger(Level::kInfo, r->Logs(), "main"));
    return r;
  }();
  return *root;
}

// Setup failures become exceptions because gtest's ASSERT macros cannot be used in a constructor.
void Must(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("TaskEnv: " + what);
}

// Returns "?" when from is missing. An empty to, or one that is not found, takes the rest of the
// text. For "<config>a</config>" the start moves from 0 to 8, the end is found at 9, and the
// result is "a".
std::string Between(const std::string& text, const std::string& from, const std::string& to) {
  size_t a = text.find(from);
  if (a == std::string::npos) return "?";
  a += from.size();
  size_t b = to.empty() ? text.size() : text.find(to, a);
  return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

}  // namespace

// The first call has the side effects of Root(): it creates the directories and changes the
// working directory.
std::string TaskEnv::RootDir() { return Root().Root(); }

TaskEnv::TaskEnv(int switches) : TaskEnv(switches, {}) {}

TaskEnv::TaskEnv(int switches, const std::vector<std::vector<std::string>>& capabilities)
    : app_(Context::WithCancel(Context::Background())) {
  AgentRoot& root = Root();
  // The names marked here; other names are read whole.
  for (const std::string& name : LogNames()) log_start_[name] = LogMessages(root.Log(name)).size();

  centralsim::Options copts{.robot_token = kTestRobotToken, .robot_secret = kTestRobotSecret};
  copts.on_event = [this](const std::string& line) {
    if (!line.starts_with("alert ")) return;
    std::map<std::string, size_t> counts;
    for (const std::string& name : LogNames()) counts[name] = Log(name).size();
    std::lock_guard lk(alert_mu_);
    log_at_alert_.push_back(std::move(counts));
  };
  central_ = std::make_unique<centralsim::CentralSim>(copts);
  std::string err;
  Must(central_->Start(&err), "central-sim: " + err);

  std::vector<switchsim::SwitchConfig> configs;
  for (int i = 0; i < switches; ++i) {
    configs.push_back({.address = Address(i)});
    if (static_cast<size_t>(i) < capabilities.size()) configs.back().capabilities = capabilities[i];
  }
  auto fleet = switchsim::SwitchSim::Start(std::move(configs));
  Must(fleet.has_value(), "switch-sim: " + (fleet ? std::string() : fleet.error().text()));
  fleet_ = std::move(*fleet);

  static int serial = 0;
  const std::string known_hosts = root.Root() + "/conf/known_hosts_" + std::to_string(++serial);
  Must(fleet_->WriteKnownHosts(known_hosts).has_value(), "known_hosts");

  cfg_ = new Config;
  cfg_->netconf_user_config = NetConfUserConfig{.kg_group = kTestKgGroup,
                                                .port = fleet_->port(),
                                                .user_name = "netconf",
                                                .password = "netconf",
                                                .known_hosts_file = known_hosts,
                                                .rpc_timeout = 20};
  cfg_->ding_talk = DingTalk{kTestRobotToken, kTestRobotSecret, central_->robot_url()};
  cfg_->switch_qos_server.url = central_->base_url();
  state_ = new TaskState;
}

std::vector<std::string> TaskEnv::LogNames() {
  std::vector<std::string> names = {"main"};
  for (const TaskKind& kind : TaskKinds()) names.push_back(kind.log_name);
  return names;
}

Result<void> TaskEnv::Fire(const std::string& task, const Context& deadline, int64_t task_delay,
                           FiringTallyPtr tally, bool force) {
  const TaskKind* kind = FindTaskKind(task);
  Must(kind != nullptr, "no task kind " + task);
  AgentEffects fx(*cfg_, std::move(tally), {.id = NewFiringId(), .task = kind->name});
  const TaskContext tc{*cfg_, app_, NetconfOptionsOf(*cfg_), fx, deadline, force};
  return kind->run(Firing{tc, deadline, task_delay, *state_});
}

TaskEnv::~TaskEnv() {
  // Cancelling first lets running bodies see the stop before the simulators they talk to go away.
  app_.Cancel();
  if (fleet_) fleet_->Stop();
  if (central_) central_->Stop();
}

Context TaskEnv::Deadline(std::chrono::milliseconds d) const {
  return Context::WithTimeout(app_, d);
}

// The text is joined without adding indentation. Lines in netconf_extra land inside
// netconfUserConfig and those in cron_tasks under cronTask, so both must bring their own
// indentation and final newline; extra starts at the top level. The rpc_timeout held in cfg_ is
// not written.
std::string TaskEnv::AgentConfig(const std::string& cron_tasks, const std::string& netconf_extra,
                                 const std::string& extra) const {
  const auto& nc = cfg_->netconf_user_config;
  return "netconfUserConfig:\n"
         "  kgGroup: " +
         std::string(kTestKgGroup) +
         "\n"
         "  port: " +
         std::to_string(nc.port) +
         "\n"
         "  username: " +
         nc.user_name +
         "\n"
         "  password: " +
         nc.password +
         "\n"
         "  knownHostsFile: " +
         nc.known_hosts_file + "\n" + netconf_extra + "cronTask:\n" + cron_tasks +
         "dingTalk:\n"
         "  dingTalkAccessToken: " +
         std::string(kTestRobotToken) +
         "\n"
         "  dingTalkSign: " +
         std::string(kTestRobotSecret) +
         "\n"
         "  webhookUrl: " +
         central_->robot_url() +
         "\n"
         "switchQosServer:\n"
         "  url: " +
         central_->base_url() + "\n" + extra;
}

void TaskEnv::AnswerData(const std::string& path, const nlohmann::json& data) {
  central_->SetAnswer(path, centralsim::Answer::Envelope(0, "success", data));
}

std::vector<QosIfLr> TaskEnv::RateLimits(int i) {
  return switchsim::ReadTable<QosIfLr>(sw(i).datastore(), switchsim::kRateLimitsPath);
}

namespace {
// Writing no rows is not a way to clear a table: it throws when rows are already there.
template <class T>
void WriteRows(switchsim::Datastore& ds, std::string_view path, const std::vector<T>& rows) {
  // A switch starts with empty tables; writing "no rows" only has to keep it so.
  if (rows.empty()) {
    Must(switchsim::ReadTable<T>(ds, path).empty(), "cannot empty a non-empty table");
    return;
  }
  auto written = switchsim::WriteTable(ds, path, rows);
  Must(written.has_value(), written ? "" : written.error().text());
}
}  // namespace

void TaskEnv::SetRateLimits(int i, const std::vector<QosIfLr>& rows) {
  WriteRows(sw(i).datastore(), switchsim::kRateLimitsPath, rows);
}

std::vector<InterfaceDs> TaskEnv::DsTrusts(int i) {
  return switchsim::ReadTable<InterfaceDs>(sw(i).datastore(), switchsim::kDsTrustsPath);
}

void TaskEnv::SetDsTrusts(int i, const std::vector<InterfaceDs>& rows) {
  WriteRows(sw(i).datastore(), switchsim::kDsTrustsPath, rows);
}

std::vector<std::string> TaskEnv::Ops(int i) {
  std::vector<std::string> ops;
  for (const auto& r : sw(i).Rpcs()) ops.push_back(r.operation);
  return ops;
}

// Yields "?" for an edit whose XML has no plain <config> tag, so the result still has one entry
// per edit.
std::vector<std::string> TaskEnv::Edits(int i) {
  std::vector<std::string> out;
  for (const auto& r : sw(i).Rpcs("edit-config"))
    out.push_back(Between(r.xml, "<config>", "</config>"));
  return out;
}

// Counts session ids among the recorded RPCs, so a session that sent none does not show up.
size_t TaskEnv::Sessions(int i) {
  std::set<uint32_t> ids;
  for (const auto& r : sw(i).Rpcs()) ids.insert(r.session_id);
  return ids.size();
}

std::vector<std::string> TaskEnv::Log(const std::string& name) const {
  auto lines = LogMessages(Root().Log(name));
  auto it = log_start_.find(name);
  // With 12 messages at construction and 15 now, the last three are returned. A name without a
  // mark starts at 0, and the clamp keeps the start iterator within the vector if the files have
  // shrunk.
  size_t start = it == log_start_.end() ? 0 : std::min(it->second, lines.size());
  return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(start), lines.end());
}

std::vector<std::string> TaskEnv::Alerts() const {
  std::vector<std::string> out;
  for (const auto& a : central_->alerts()) {
    // A section missing from the alert text shows up as "?" in its place. The cause has no end
    // marker and runs to the end of the text.
    out.push_back(a.title + "|" + Between(a.text, "### 【", " 服务通知】") + "|" +
                  Between(a.text, "**告警模块**: \n", "\n\n") + "|" +
                  Between(a.text, "**交换机 IP**: \n", "\n\n") + "|" +
                  Between(a.text, "**故障原因**: \n", ""));
  }
  return out;
}

std::vector<std::string> TaskEnv::LogAtAlert(size_t k, const std::string& name) const {
  size_t n = 0;
  {
    std::lock_guard lk(alert_mu_);
    // An alert that never came yields a placeholder line instead of an exception, so the matcher's
    // failure message names the missing index.
    if (k >= log_at_alert_.size()) return {"<no alert " + std::to_string(k) + ">"};
    auto it = log_at_alert_[k].find(name);
    if (it != log_at_alert_[k].end()) n = it->second;
  }
  auto lines = Log(name);
  // Keeps the first n lines: with 3 counted at the alert and 5 now, the first three. A name
  // outside kLogNames has no count, so its result is empty.
  lines.resize(std::min(n, lines.size()));
  return lines;
}

}  // namespace qos::testing
