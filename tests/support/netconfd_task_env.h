// Task firings against a netconfd peer: a TaskEnv whose switch settings
// (port, user, password, known_hosts) name the peer, so the task bodies
// write to netconfd at 127.0.0.1 while the central-sim still answers the
// central endpoints; and running seeded and read through sessions of the
// test's own. Header only, like netconfd_fixture.h.
//
//   StartTaskPeer(options);              // skips where netconfd cannot run
//   Seed(Replaced(kNsQos, "qos", "<qosIfQoss>...</qosIfQoss>"));
//   env_->AnswerData(kPathGetHighGb, ...);
//   ASSERT_TRUE(env_->Fire("QosLimit", env_->Deadline(30s)));
//   auto held = Manager()->GetInterfacesQosLr();
//
// NewEnv() starts over with a fresh TaskEnv (its logs and alerts from then
// on) on the same peer. The env's own switch-sim stays up but is never
// dialled.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "netconf/namespaces.h"
#include "support/netconfd_fixture.h"
#include "support/task_env.h"

namespace qos::testing {

// A top container of namespace ns holding inner, marked to replace the whole
// subtree (an empty inner empties it): what Seed writes.
inline std::string Replaced(const char* ns, const char* top, const std::string& inner) {
  return std::string("<") + top + " xmlns=\"" + ns + "\" xmlns:nc=\"" + kNsBase +
         "\" nc:operation=\"replace\">" + inner + "</" + top + ">";
}

class NetconfdTaskFixture : public NetconfdFixture {
 protected:
  void StartTaskPeer(const NetconfdOptions& options) {
    StartPeer(options);
    if (IsSkipped() || HasFatalFailure()) return;
    NewEnv();
  }

  void NewEnv() {
    env_ = std::make_unique<TaskEnv>();
    auto& nc = env_->cfg().netconf_user_config;
    nc.port = peer_->port();
    nc.user_name = peer_->User();
    nc.password = peer_->Password();
    nc.known_hosts_file = peer_->KnownHostsFile();
  }

  // Writes config into running on a session of its own: edit-config and
  // commit where the peer has a candidate (its running is not writable
  // then), edit-config of running otherwise.
  void Seed(const std::string& config) {
    auto s = Session();
    ASSERT_TRUE(s);
    const bool candidate = std::ranges::find(s->server_capabilities(), kCandidateCapability) !=
                           s->server_capabilities().end();
    auto edited =
        s->Call(std::string("<edit-config><target><") + (candidate ? "candidate" : "running") +
                "/></target><config>" + config + "</config></edit-config>");
    ASSERT_TRUE(edited) << edited.error().text() << "\n" << peer_->NetconfdLog();
    if (candidate) {
      auto committed = s->Call("<commit/>");
      ASSERT_TRUE(committed) << committed.error().text();
    }
    (void)s->Close();
  }

  static constexpr const char* kCandidateCapability =
      "urn:ietf:params:netconf:capability:candidate:1.0";

  std::unique_ptr<TaskEnv> env_;
};

}  // namespace qos::testing
