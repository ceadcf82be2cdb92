#include "cli/validate.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "base/cron.h"
#include "base/read_file.h"
#include "base/strf.h"
#include "config/config.h"
#include "http/client.h"
#include "metrics/labels.h"
#include "netconf/known_hosts.h"
#include "tasks/agent.h"
#include "tasks/task_manager.h"

namespace qos::cli {

namespace {

using Problems = std::vector<std::string>;

// Every line ssh would not read as a host key is a problem: blank lines and
// comments aside, each needs hosts (patterns or hashed), a key type and a key
// that decodes as that type. @revoked lines are entries too; @cert-authority
// lines are not, since host certificates are not accepted.
void CheckKnownHosts(const std::string& path, Problems& out) {
  constexpr const char* kKey = "netconfUserConfig.knownHostsFile";
  int64_t entries = 0, bad = 0;
  auto read = ForEachKnownHostsLine(path, [&](int64_t number, std::string_view line) {
    auto entry = ParseKnownHostsLine(line);
    if (entry && !*entry) return;
    if (entry && (*entry)->marker != KnownHostsMarker::kCertAuthority &&
        KnownHostsKeyDecodes((*entry)->key_type, (*entry)->key)) {
      if ((*entry)->marker == KnownHostsMarker::kNone) ++entries;
      return;
    }
    out.push_back(Strf("%s: %s line %d: not a known_hosts entry", kKey, path, number));
    ++bad;
  });
  if (!read) {
    out.push_back(Strf("%s: %v", kKey, read.error()));
    return;
  }
  if (entries == 0 && bad == 0) out.push_back(Strf("%s: %s holds no host key", kKey, path));
}

void CheckCaFile(const std::string& path, Problems& out) {
  constexpr const char* kKey = "switchQosServer.caFile";
  auto text = ReadWholeFile(path);
  if (!text) {
    out.push_back(Strf("%s: %v", kKey, text.error()));
    return;
  }
  // The BIO reads the text in place without copying it, so text must outlive bio.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text->data(), static_cast<int>(text->size())), &BIO_free);
  // Skips whatever precedes the first CERTIFICATE block (keys, text).
  X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!cert) out.push_back(Strf("%s: %s holds no PEM certificate", kKey, path));
  X509_free(cert);
}

// url: an http or https URL that request paths can be appended to.
void CheckUrl(const char* key, const std::string& url, Problems& out) {
  const std::string origin = UrlOrigin(url);
  if (!origin.starts_with("http://") && !origin.starts_with("https://")) {
    out.push_back(Strf("%s: %s is not an http or https URL", key, url));
  } else if (url.find_first_of("?#") != std::string::npos) {
    out.push_back(
        Strf("%s: %s has a query or fragment (request paths are appended to it)", key, url));
  } else if (url.ends_with("/")) {
    out.push_back(Strf("%s: %s ends with \"/\" (request paths are appended to it)", key, url));
  }
}

void Append(Problems& out, const Problems& more) {
  out.insert(out.end(), more.begin(), more.end());
}

void CheckCronTask(const Task& t, size_t i, Problems& out) {
  if (t.cron_expression.empty()) out.push_back(Strf("cronTask[%d].cronExpression: empty", i));
  if (!t.enable) return;
  if (t.task_name.empty())
    out.push_back(Strf("cronTask[%d].task: missing", i));
  else if (!FindTaskKind(t.task_name))
    out.push_back(Strf("cronTask[%d].task: unknown task type: %s", i, t.task_name));
  if (t.cron_expression.empty()) return;
  if (auto parsed = ParseCron(t.cron_expression); !parsed)
    out.push_back(Strf("cronTask[%d].cronExpression: %v", i, parsed.error()));
}

void CheckCronTasks(const std::vector<Task>& tasks, Problems& out) {
  for (size_t i = 0; i < tasks.size(); ++i) {
    CheckCronTask(tasks[i], i, out);
    Append(out, RangeProblems(tasks[i], i));
  }
}

// caFile only ever verifies an https server: with http it would be ignored
// while every request goes out in clear text.
void CheckCaFileUse(const SwitchQosServer& server, Problems& out) {
  if (server.ca_file.empty() || !UrlOrigin(server.url).starts_with("http://")) return;
  out.push_back(Strf(
      "switchQosServer.caFile: set, but switchQosServer.url %s is plain http (requests are not "
      "encrypted and the CA file is not used)",
      server.url));
}

}  // namespace

std::vector<std::string> ValidateConfig() {
  auto cfg = LoadAgentConfig();
  if (!cfg) return {cfg.error().text()};

  Problems out;
  const NetConfUserConfig& nc = cfg->netconf_user_config;
  if (nc.user_name.empty()) out.emplace_back("netconfUserConfig.username: missing");
  if (nc.password.empty()) out.emplace_back("netconfUserConfig.password: missing");
  if (nc.port < 1 || nc.port > 65535)
    out.push_back(Strf("netconfUserConfig.port: %d is not a TCP port (1-65535)", nc.port));
  CheckKnownHosts(nc.known_hosts_file, out);
  Append(out, RangeProblems(nc));

  CheckCronTasks(cfg->cron_task, out);

  if (!cfg->ding_talk.webhook_url.empty())
    CheckUrl("dingTalk.webhookUrl", cfg->ding_talk.webhook_url, out);

  const SwitchQosServer& server = cfg->switch_qos_server;
  if (server.url.empty())
    out.emplace_back("switchQosServer.url: missing");
  else
    CheckUrl("switchQosServer.url", server.url, out);
  if (!server.ca_file.empty()) CheckCaFile(server.ca_file, out);
  CheckCaFileUse(server, out);
  Append(out, RangeProblems(server));
  Append(out, RangeProblems(cfg->log));
  Append(out, RangeProblems(cfg->journal));
  Append(out, RangeProblems(cfg->safety));

  // The same parse as the listener's, without binding: a port in use is
  // found only at start-up.
  if (!cfg->metrics.listen.empty()) {
    if (auto addr = metrics::ParseListenAddress(cfg->metrics.listen); !addr)
      out.push_back(Strf("metrics.listen: %v", addr.error()));
  }
  return out;
}

}  // namespace qos::cli
