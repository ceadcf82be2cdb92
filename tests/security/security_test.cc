// What a hostile network, a hostile central server or an impostor switch can
// get out of the agent: no password offered to a host whose key is not on
// file, no request (and so no robot token) sent to an HTTPS peer that is not
// verified, no credential in any log or on standard error, central-server
// values reaching the switches only as escaped text, and never as a path or a
// command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <pugixml.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alert/dingtalk.h"
#include "api/records.h"
#include "central-sim/central_sim.h"
#include "central-sim/test_pki.h"
#include "http/client.h"
#include "log/logger.h"
#include "netconf/manager.h"
#include "soak/sim_processes.h"
#include "support/subprocess.h"
#include "support/task_env.h"
#include "support/temp_root.h"
#include "switch-sim/switch_sim.h"
#include "switch-sim/tables.h"

namespace qos::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

// ---- An SSH server that is not the switch it claims to be ----

// Accepts SSH connections with a key of its own and records every
// authentication request; it never lets anyone in. With `second`, it also
// holds an ECDSA key, shown to a client that prefers that type.
class Impostor {
 public:
  // The address is fixed but the port is 0, so the kernel picks a free one. The thread starts
  // last, once the keys, bind_ and port_ that it or the tests read are set. If listening fails,
  // port_ stays 0 and no thread runs; the tests therefore assert port() > 0 before they go on.
  explicit Impostor(const std::string& address, bool second = false) : address_(address) {
    ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key_);
    bind_ = ssh_bind_new();
    int port = 0;
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDADDR, address.c_str());
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDPORT, &port);
    // An imported key belongs to the bind, and ssh_bind_free frees it. Handing over a duplicate
    // leaves key_ usable for KnownHostsLine and for the destructor's own ssh_key_free.
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, ssh_key_dup(key_));
    if (second) {
      ssh_pki_generate(SSH_KEYTYPE_ECDSA_P256, 256, &second_key_);
      ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, ssh_key_dup(second_key_));
    }
    if (ssh_bind_listen(bind_) != SSH_OK) {
      ADD_FAILURE() << "impostor: " << ssh_get_error(bind_);
      return;
    }
    // The port the kernel chose is known only after listen, and getsockname reads it back from the
    // listening socket in network byte order.
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(ssh_bind_get_fd(bind_), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread must be joined before bind_ is freed, because Serve polls and accepts on it. An
  // idle thread sees stop_ within one 50 ms poll; one that is serving a client first finishes with
  // that session. After a failed listen there is no thread to join, hence the joinable() test.
  ~Impostor() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ssh_bind_free(bind_);
    ssh_key_free(key_);
    ssh_key_free(second_key_);
  }

  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  int port() const { return port_; }
  // Its own key (or its second one) as a known_hosts line.
  std::string KnownHostsLine(bool second = false) const {
    // The host is written as [address]:port, the known_hosts form for a port other than 22,
    // followed by the key type and the base64 key. There is no newline at the end, so callers add
    // one. Asking for the second key needs an Impostor built with second = true, otherwise
    // second_key_ is null.
    ssh_key key = second ? second_key_ : key_;
    char* b64 = nullptr;
    ssh_pki_export_pubkey_base64(key, &b64);
    std::string line = "[" + address_ + "]:" + std::to_string(port_) + " " +
                       ssh_key_type_to_char(ssh_key_type(key)) + " " + b64;
    ssh_string_free_char(b64);
    return line;
  }
  // "method:user:password" of every authentication request seen.
  std::vector<std::string> AuthRequests() const {
    // Serve appends from its own thread, so the list is copied under the lock. It is not cleared
    // between connections: a test tells new requests from old ones by comparing sizes.
    std::lock_guard lk(mu_);
    return auth_;
  }

 private:
  // Clients are handled one at a time on this single thread. A client that leaves over the host
  // key, during the key exchange or just after it, sends no authentication request and so leaves
  // auth_ as it was.
  void Serve() {
    while (!stop_) {
      pollfd p{ssh_bind_get_fd(bind_), POLLIN, 0};
      // The timeout lets the loop look at stop_ again when nobody connects; a plain blocking
      // accept would keep the destructor waiting in join.
      if (poll(&p, 1, 50) <= 0) continue;
      ssh_session s = ssh_new();
      if (ssh_bind_accept(bind_, s) == SSH_OK && ssh_handle_key_exchange(s) == SSH_OK) {
        // ssh_message_get returns null once the client has gone or the session has failed, which
        // ends this connection.
        while (ssh_message m = ssh_message_get(s)) {
          // Requests of other methods are recorded too, with an empty password, so even a probe
          // without a password makes the list longer and counts as authentication.
          if (ssh_message_type(m) == SSH_REQUEST_AUTH) {
            const char* user = ssh_message_auth_user(m);
            // The deprecation concerns server programs that check passwords; recording them is the
            // point.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
            const char* pw = ssh_message_subtype(m) == SSH_AUTH_METHOD_PASSWORD
                                 ? ssh_message_auth_password(m)
                                 : "";
#pragma GCC diagnostic pop
            // The entry is stored before the reply goes out. A client that has been refused is
            // thus already on the list, and a test may read AuthRequests() as soon as its dial has
            // returned.
            std::lock_guard lk(mu_);
            auth_.push_back(std::to_string(ssh_message_subtype(m)) + ":" + (user ? user : "") +
                            ":" + (pw ? pw : ""));
            // The default reply to an authentication request is a failure that lists the methods
            // set here. Naming password tells the client that it may try one, which the case with
            // a matching key relies on.
            ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PASSWORD);
          }
          ssh_message_reply_default(m);
          ssh_message_free(m);
        }
      }
      ssh_disconnect(s);
      ssh_free(s);
    }
  }

  const std::string address_;
  ssh_key key_ = nullptr;
  // Stays null unless the constructor was given second = true; ssh_key_free accepts null.
  ssh_key second_key_ = nullptr;
  ssh_bind bind_ = nullptr;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards auth_, which the server thread writes and the test thread reads; mutable so that the
  // const AuthRequests() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> auth_;
};

// One impostor is dialled with five known_hosts files. The first vouches for its key and must
// bring the password out, which shows that the recorder works; the other four must end with the
// expected cause and with no new authentication request.
TEST(HostKeys, PasswordIsNeverOfferedToAHostWhoseKeyIsNotOnFile) {
  TempDir dir;
  fs::create_directories(dir.Sub("logs"));
  InstallStd(new Logger(Level::kInfo, dir.Sub("logs"), "main"));
  const std::string host = "127.0.0.66";
  Impostor impostor(host);
  ASSERT_GT(impostor.port(), 0);
  const std::string name = "[" + host + "]:" + std::to_string(impostor.port());
  // A line for this same host and port but with another key, which makes it a changed key and not
  // an unknown host.
  auto foreign = switchsim::SwitchSim::ForeignKnownHostsLine(host, impostor.port());
  ASSERT_TRUE(foreign);
  WriteFile(dir.Sub("own"), impostor.KnownHostsLine() + "\n");
  WriteFile(dir.Sub("changed"), *foreign + "\n");
  WriteFile(dir.Sub("revoked"),
            impostor.KnownHostsLine() + "\n@revoked " + impostor.KnownHostsLine() + "\n");
  WriteFile(dir.Sub("unknown"), std::regex_replace(impostor.KnownHostsLine(),
                                                   std::regex("127\\.0\\.0\\.66"), "127.0.0.67") +
                                    "\n");
  struct Case {
    const char* known_hosts;
    std::string cause;  // "" : the key matches, so authentication goes ahead
  };
  // No file called "missing" is written, so that case meets the system's own error for opening it.
  const Case cases[] = {
      {"own", ""},
      {"changed", "host key for " + name + " does not match the one in " + dir.Sub("changed") +
                      " (changed key or an impostor)"},
      {"unknown", "host key for " + name + " is not in " + dir.Sub("unknown")},
      {"revoked", "host key for " + name + " is revoked in " + dir.Sub("revoked") + ":2"},
      {"missing", "known_hosts file " + dir.Sub("missing") + ": No such file or directory"},
  };
  const std::string password = "hk-Secret-pw-41";
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.known_hosts);
    auto m = NewNetconfManager(
        host, impostor.port(), "netconf", password,
        {.known_hosts_file = dir.Sub(c.known_hosts), .rpc_timeout = 2s, .dial_timeout = 5s});
    ASSERT_FALSE(m);  // the impostor lets nobody in
    const auto auth = impostor.AuthRequests();
    if (c.cause.empty()) {
      // The client may try another method before the password, so the list has to have grown and
      // its last entry has to be the password request.
      ASSERT_GT(auth.size(), seen);
      EXPECT_EQ(auth.back(), std::to_string(SSH_AUTH_METHOD_PASSWORD) + ":netconf:" + password);
    } else {
      // The whole text is compared, so the wording, the host and port and the file's path are all
      // fixed by this test.
      EXPECT_EQ(m.error().text(), "拨号/握手失败: " + c.cause);
      EXPECT_EQ(auth.size(), seen) << "the client authenticated to an unverified host";
    }
    seen = auth.size();
  }
}

// The switch is asked for a key of the type on file, wherever its line
// stands; a client that asked for its default type first would be shown the
// other key and refuse it.
TEST(HostKeys, TheKeyAskedForIsOfTheTypeOnFile) {
  TempDir dir;
  fs::create_directories(dir.Sub("logs"));
  InstallStd(new Logger(Level::kInfo, dir.Sub("logs"), "main"));
  // The server holds an Ed25519 and an ECDSA key, while the files below list only the ECDSA one
  // for this address. The dial succeeds in verifying the host only if the client asks for ECDSA.
  Impostor impostor("127.0.0.68", /*second=*/true);
  ASSERT_GT(impostor.port(), 0);
  const std::string ecdsa = impostor.KnownHostsLine(/*second=*/true) + "\n";
  // Filled with copies of the line under another address until it reaches 20 << 20 = 20971520
  // bytes, which puts the entry that matters far into the file.
  std::string others;
  while (others.size() < (20u << 20)) others += std::regex_replace(ecdsa, std::regex("68"), "69");
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"alone", ecdsa},
      {"after a comment of 20 KiB", "#" + std::string(20 << 10, '#') + "\n" + ecdsa},
      {"after 20 MiB of other entries", others + ecdsa},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir.Sub("known_hosts"), c.text);
    auto m = NewNetconfManager(
        "127.0.0.68", impostor.port(), "netconf", "pw",
        {.known_hosts_file = dir.Sub("known_hosts"), .rpc_timeout = 2s, .dial_timeout = 5s});
    ASSERT_FALSE(m);
    // Being refused at the password stage is the success sought here: the client gets that far
    // only after it has accepted the host key. A host key problem would give a different text.
    EXPECT_EQ(m.error().text(),
              "拨号/握手失败: ssh: password authentication as netconf refused by "
              "127.0.0.68:" +
                  std::to_string(impostor.port()));
    EXPECT_GT(impostor.AuthRequests().size(), seen) << "the key on file was not accepted";
    seen = impostor.AuthRequests().size();
  }
}

// The built agent against a simulated switch, with known_hosts files that
// once fooled it: a revoked key accepted, an entry after a long comment or
// deep in a big file not found; and lines that vouch for no key.
TEST(HostKeys, TheAgentReadsKnownHostsAsSshDoes) {
  TaskEnv env(1);
  // Gives QosQueue one interface to set on the switch, so that a run has a reason to dial it.
  env.AnswerData(kPathGetInterfaceDs,
                 {{"kg_group", kTestKgGroup},
                  {"switches",
                   {{{"swip", TaskEnv::Address(0)},
                     {"interfaces", {{{"name", "100GE1/0/1"}, {"ds", "ds-gold"}}}}}}}});
  const std::string line = env.fleet().KnownHostsLine(TaskEnv::Address(0));
  // Everything after the first space, that is the key type and the base64 key without the host, so
  // the cases can put the same key behind other host patterns and markers.
  const std::string key = line.substr(line.find(' ') + 1);
  const std::string name = "[127.0.0.1]:" + std::to_string(env.fleet().port());
  auto foreign = switchsim::SwitchSim::ForeignKnownHostsLine("127.0.0.1", env.fleet().port());
  ASSERT_TRUE(foreign);
  std::string others;
  while (others.size() < (20u << 20))
    others += "[10.0.0.1]:830 " + foreign->substr(foreign->find(' ') + 1) + "\n";
  struct Case {
    const char* name;
    std::string text;     // "": a FIFO
    std::string refusal;  // "": the switch is accepted and written
  };
  // Relative to the agent's working directory, root.Bin(), so it leads to the conf/kh that the
  // test writes by its full path. The agent's messages repeat the path as configured, which is why
  // the expected texts use this form.
  const std::string kh = "../conf/kh";
  // A @cert-authority line vouches for host certificates and not for a plain host key. In the
  // negated line, [127.0.0.*]:* would match the switch, but the pattern with "!" excludes it, so
  // both cases must read as a host that is not in the file.
  const Case cases[] = {
      {"revoked", line + "\n@revoked * " + key + "\n",
       "host key for " + name + " is revoked in " + kh + ":2"},
      {"after a comment of 20 KiB", "#" + std::string(20 << 10, 'x') + "\n" + line + "\n", ""},
      {"after 20 MiB of other entries", others + line + "\n", ""},
      {"before 20 MiB of other entries", line + "\n" + others, ""},
      {"with CRLF line ends", "# kg-test\r\n" + line + "\r\n", ""},
      {"only under @cert-authority", "@cert-authority * " + key + "\n",
       "host key for " + name + " is not in " + kh},
      {"negated", "!" + name + ",[127.0.0.*]:* " + key + "\n",
       "host key for " + name + " is not in " + kh},
      {"a FIFO", "", "known_hosts: open " + kh + ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case keeps the log to this run, so a refusal logged by an earlier case
    // cannot satisfy the check.
    AgentRoot root;
    const std::string path = root.Root() + "/conf/kh";
    // Nothing opens the FIFO for writing, so an agent that simply opened it for reading would
    // block instead of reporting it.
    if (c.text.empty())
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    else
      WriteFile(path, c.text);
    env.cfg().netconf_user_config.known_hosts_file = kh;
    root.WriteConfig(env.AgentConfig(
        "  - {enable: true, task: QosQueue, cronExpression: '@hourly', taskTimeout: 20}\n"));
    // The simulated switch lives through all the cases, so sessions are judged by the change from
    // this count: more after an accepted key, the same number after a refusal.
    const size_t sessions = env.Sessions(0);
    Subprocess agent(std::string(QOS_BINARY_DIR) + "/qos-agent", {"run", "QosQueue"}, root.Bin());
    if (c.refusal.empty()) {
      EXPECT_EQ(ExitCode(agent.Wait()), 0) << root.MainLog();
      EXPECT_GT(env.Sessions(0), sessions);
    } else {
      EXPECT_EQ(ExitCode(agent.Wait()), 1);
      EXPECT_THAT(LogMessages(root.MainLog()),
                  ::testing::Contains("ERROR Failed to dial: " + c.refusal));
      EXPECT_EQ(env.Sessions(0), sessions);
    }
  }
}

// ---- HTTPS peers that are not verified ----

TEST(Tls, NothingIsSentToAnUnverifiedServer) {
  TempDir dir;
  fs::create_directories(dir.Sub("logs"));
  InstallStd(new Logger(Level::kInfo, dir.Sub("logs"), "main"));
  std::string err;
  auto ca = centralsim::TestCa::Create(dir.path(), &err);
  ASSERT_TRUE(ca) << err;
  struct Case {
    const char* name;
    const char* cert;
    std::vector<std::string> sans;
    bool trust_ca;
    bool reaches;
  };
  // The last two cases fail for separate reasons. In one the name fits but the CA is not trusted;
  // in the other the CA is trusted but the certificate names central.example while the client
  // connects to 127.0.0.1. Checking the chain alone, or the name alone, would let one of them
  // through.
  const Case cases[] = {
      {"verified", "server", {"IP:127.0.0.1"}, true, true},
      {"CA not trusted", "server", {"IP:127.0.0.1"}, false, false},
      {"certificate for another host", "other", {"DNS:central.example"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    centralsim::Options o{.robot_token = "tls-token-77", .robot_secret = "SECtls-secret-78"};
    ASSERT_TRUE(ca->Issue(c.cert, c.sans, &o.cert_file, &o.key_file, &err)) << err;
    // A new server for each case, so its counts of requests and alerts start at zero.
    centralsim::CentralSim sim(o);
    ASSERT_TRUE(sim.Start(&err)) << err;
    // This setting outlives the case, so each case sets it anew and the test resets it after the
    // loop.
    ConfigureHttpClient({.ca_file = c.trust_ca ? ca->ca_file() : ""});
    Config cfg;
    cfg.ding_talk = {.ding_talk_access_token = o.robot_token,
                     .ding_talk_sign = o.robot_secret,
                     .webhook_url = sim.robot_url()};
    // Two calls go to the same server, one robot alert and one data request. A verified server
    // therefore counts 2 requests and 1 alert, and an unverified one 0 of each.
    SendDingTalkNotificationFormat(cfg, "t", "m", "kg", "", "cause");
    auto post =
        DoPost(sim.base_url() + kPathGetHighGb, GetIpMacInfoReq{"kg"}, nullptr, nullptr, nullptr);
    EXPECT_EQ(sim.requests().size(), c.reaches ? 2u : 0u);
    EXPECT_EQ(sim.alerts().size(), c.reaches ? 1u : 0u);
    EXPECT_EQ(post.has_value(), c.reaches);
    if (!c.reaches) {
      EXPECT_THAT(post.error().text(), ::testing::StartsWith("发送HTTP请求失败: "));
    }
  }
  ConfigureHttpClient({});
  // The alert's failure is not returned to this test, so it is looked for in the log. Finding it
  // also gives the two checks for secrets their meaning, since a log without the failure would
  // pass them trivially.
  const std::string log = ReadFile(
      dir.Sub("logs/") + fs::directory_iterator(dir.Sub("logs"))->path().filename().string());
  EXPECT_THAT(log,
              ::testing::HasSubstr("failed to send dingtalk notification: 发送HTTP请求失败: "));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("tls-token-77")));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("SECtls-secret-78")));
}

// ---- Credentials after a run full of failures, with the real agent ----

TEST(Secrets, NoCredentialInAnyLogOrOnStandardError) {
  // Three distinct strings, so that a match in any output can only come from the configuration and
  // shows which credential it was.
  const std::string password = "Run-Netconf-pw-5K", token = "run-robot-token-6L",
                    secret = "SECrun-secret-7M";
  AgentRoot root;
  TempDir sims;
  // Four switches behave differently: the first works, the second rejects the password, the third
  // hangs and the fourth answers edit-config with an RPC error. Between them they drive the agent
  // through its failure messages.
  SwitchSimProcess switches(sims.path(), std::string(R"(switches:
  - {address: 127.0.0.1, password: )") + password +
                                             R"(, rateLimits: [{ifName: 100GE1/0/1, cir: 1000}]}
  - {address: 127.0.0.2, password: )" + password +
                                             R"(, faults: [{kind: reject-password}]}
  - {address: 127.0.0.3, password: )" + password +
                                             R"(, faults: [{kind: hang}]}
  - address: 127.0.0.4
    password: )" + password + R"(
    faults: [{kind: rpc-error, operations: [edit-config], message: denied}]
)");
  ASSERT_GT(switches.port(), 0);
  auto envelope = [](json data) {
    return json{{"envelope", {{"code", 0}, {"message", "success"}, {"data", data}}}};
  };
  // The answers send work to all four switches, and one path returns status 500 with an HTML body,
  // so the agent also meets a central server that fails.
  const json answers = {
      {"/velmark/get_high_gb",
       envelope(json::array(
           {{{"switch_type", 1},
             {"switch_IP", "127.0.0.1"},
             {"high_gb", 10},
             {"uplink_ports", {"100GE1/0/1"}}},
            {{"switch_type", 2}, {"switch_IP", "127.0.0.4"}, {"switch_name", "acc"}}}))},
      {"/velmark/get_interface_ds",
       envelope({{"switches",
                  json::array({{{"swip", "127.0.0.2"},
                                {"interfaces", json::array({{{"name", "a"}, {"ds", "b"}}})}},
                               {{"swip", "127.0.0.3"},
                                {"interfaces", json::array({{{"name", "a"}, {"ds", "b"}}})}}})}})},
      {"/velmark/get_business_burst_ip",
       envelope({{"switch_IP", "127.0.0.4"}, {"ip", {"10.0.0.1"}}})},
      {"/velmark/get_uplink_port_burst_status", {{"status", 500}, {"body", "<html>oops</html>"}}},
  };
  CentralSimProcess central(sims.path(), {{"accessToken", token}, {"secret", secret}}, answers);
  ASSERT_FALSE(central.base_url().empty());
  // Each task is due every 400 ms with a timeout of 1, so timeouts and repeated failures come up
  // soon after the start.
  std::string tasks;
  for (const char* t : {"QosLimit", "QosQueue", "QosCollector", "QosAclIpGroup", "QosGlobalPolicy"})
    tasks += std::string("  - {enable: true, task: ") + t +
             ", cronExpression: \"@every 400ms\", taskTimeout: 1, taskDelay: 1}\n";
  // Alerts go to a robot that is not there: their failures are logged too.
  root.WriteConfig(
      "netconfUserConfig:\n  kgGroup: kg-run\n  port: " + std::to_string(switches.port()) +
      "\n  username: netconf\n  password: " + password +
      "\n  knownHostsFile: " + switches.known_hosts() + "\n  rpcTimeout: 1\ncronTask:\n" + tasks +
      "dingTalk:\n  dingTalkAccessToken: " + token + "\n  dingTalkSign: " + secret +
      "\n  webhookUrl: http://127.0.0.1:9/robot/send\nswitchQosServer:\n  url: " +
      central.base_url() + "\n");
  Subprocess agent(std::string(QOS_BINARY_DIR) + "/qos-agent", {}, root.Bin());
  // Stopping earlier could leave an output in which nothing had gone wrong yet. The test waits
  // until a failed dial, a task timeout and a failed alert have all been logged.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string log = root.MainLog();
        return log.find("Failed to dial: ") != std::string::npos &&
               log.find("execute timeout") != std::string::npos &&
               log.find("failed to send dingtalk notification") != std::string::npos;
      },
      60s))
      << root.MainLog();
  agent.Signal(SIGTERM);
  // The outputs are collected only after the agent has ended, so messages written during shutdown
  // are searched as well.
  auto status = agent.Wait(30s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << DescribeStatus(status);

  std::vector<std::pair<std::string, std::string>> outputs = {{"standard error", agent.Stderr()},
                                                              {"standard output", agent.Stdout()}};
  for (const auto& e : fs::directory_iterator(root.Logs()))
    outputs.emplace_back(e.path().filename().string(), ReadFile(e.path().string()));
  // The two streams plus at least three log files. Without this, an empty log directory would let
  // the search below pass with nothing to look at.
  EXPECT_GE(outputs.size(), 5u);
  for (const auto& [where, text] : outputs)
    for (const std::string& s : {password, token, secret})
      EXPECT_EQ(text.find(s), std::string::npos) << s << " in " << where;
}

// ---- Central-server values in NETCONF payloads ----

// Every element name in a payload; an injected element shows up here.
std::set<std::string> ElementNames(const std::string& xml) {
  // The payload is wrapped in <r> so that it parses as one document even with several top-level
  // elements; "r" is therefore in the set as well. A payload that does not parse fails the test
  // here, for example when a value closes an element too early.
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(("<r>" + xml + "</r>").c_str())) << xml;
  std::set<std::string> names;
  for (const pugi::xpath_node& n : doc.select_nodes("//*")) names.insert(n.node().name());
  return names;
}

TEST(Escaping, ServerValuesReachTheSwitchAsText) {
  // Put in unescaped, this would close ifName and add an element called evil. The next value adds
  // both kinds of quotes, an ampersand and the end mark of a CDATA section.
  const std::string port = "x</ifName><evil/>";
  const std::string ds = "d\"s'&<evil/>]]>";
  TaskEnv env;
  // The switch already holds a limit under this name, so the name also comes to the agent from the
  // switch and not just from the central server.
  env.SetRateLimits(0, {{port, 1000}});
  env.AnswerData(kPathGetHighGb, json::array({{{"switch_type", 1},
                                               {"switch_IP", TaskEnv::Address(0)},
                                               {"high_gb", 10},
                                               {"uplink_ports", {port}}}}));
  env.AnswerData(
      kPathGetInterfaceDs,
      {{"switches", json::array({{{"swip", TaskEnv::Address(0)},
                                  {"interfaces", json::array({{{"name", port}, {"ds", ds}}})}}})}});
  env.AnswerData(
      kPathGetUplinkPortBurstStatus,
      {{"switch_IP", TaskEnv::Address(0)},
       {"ports", json::array({{{"uplink_port", port}, {"status", "2"}, {"bandwidth", 40}}})}});
  env.AnswerData(kPathGetBusinessBurstIp, {{"switch_IP", TaskEnv::Address(0)},
                                           {"ip", {"10.0.0.1</aclSourceIp><evil/>"}},
                                           {"ipv6", json::array()}});

  env.Fire("QosLimit", env.Deadline(20s), 1);
  env.Fire("QosQueue", env.Deadline(20s));
  env.Fire("QosGlobalPolicy", env.Deadline(20s));
  env.Fire("QosAclIpGroup", env.Deadline(20s));

  const auto edits = env.Edits(0);
  // The limit, queue and policy tasks should each have sent an edit. Without this check the loop
  // below could pass over an empty list.
  ASSERT_GE(edits.size(), 3u);
  for (const auto& e : edits) EXPECT_EQ(ElementNames(e).count("evil"), 0u) << e;
  // What the switch stored is the text as the server sent it.
  EXPECT_THAT(env.RateLimits(0), ::testing::Contains(::testing::Field(&QosIfLr::if_name, port)));
  // Escaping must also not lose or double anything: the switch has to end up with the exact
  // characters after parsing, not with entities such as &lt; as part of the name.
  EXPECT_THAT(env.DsTrusts(0),
              ::testing::Contains(::testing::AllOf(::testing::Field(&InterfaceDs::if_name, port),
                                                   ::testing::Field(&InterfaceDs::ds_name, ds))));
  EXPECT_THAT(
      switchsim::ReadTable<QosGlobalPolicyApply>(env.sw(0).datastore(),
                                                 switchsim::kGlobalPoliciesPath),
      ::testing::Contains(::testing::Field(&QosGlobalPolicyApply::policy_name, "PBR_" + port)));
  // An address that is no address never reaches a payload: the list is refused.
  for (const auto& e : edits) EXPECT_EQ(e.find("aclGroups"), std::string::npos) << e;
}

// ---- Nothing from the server becomes a path or a command ----

TEST(NoShellNoPath, TheAgentCannotStartAProgram) {
  // Nothing in the agent's own code can run a command: it imports none of
  // the functions that start one.
  Subprocess nm("/usr/bin/nm",
                {"-D", "--undefined-only", std::string(QOS_BINARY_DIR) + "/qos-agent"}, ".");
  ASSERT_TRUE(nm.Wait(30s));
  const std::string imports = nm.Stdout();
  ASSERT_THAT(imports, ::testing::HasSubstr(" U connect@"));  // the listing is complete
  // The pattern ends at "@" or at the end of a line, so a name matches only as a whole: " U
  // execv(@|$)" does not match an import of execve. The symbol version, if there is one, follows
  // the "@".
  for (const char* f :
       {"system", "popen", "execl", "execlp", "execle", "execv", "execvp", "execvpe", "execve",
        "fexecve", "posix_spawn", "posix_spawnp", "fork", "vfork"})
    EXPECT_FALSE(std::regex_search(
        imports, std::regex(std::string(" U ") + f + "(@|$)", std::regex::multiline)))
        << f;
}

TEST(NoShellNoPath, HostileServerValuesCreateNoFiles) {
  // The process id keeps test runs side by side from seeing each other's marker.
  const std::string marker =
      (fs::temp_directory_path() / ("qos-agent-pwned-" + std::to_string(getpid()))).string();
  // Everywhere but in switch addresses, which a resolver would look up.
  const std::vector<std::string> hostile = {"$(touch " + marker + ")",
                                            "`touch " + marker + "`",
                                            "; touch " + marker,
                                            "../../../../tmp/x",
                                            "/etc/passwd",
                                            "..",
                                            "a/../../b"};
  const std::string ip = TaskEnv::Address(0);
  // Lists all paths below the root directory, so that a comparison before and after shows what the
  // tasks created there.
  auto snapshot = [] {
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(TaskEnv::RootDir()))
      files.insert(e.path().string());
    return files;
  };
  TaskEnv env;
  // Taken after env is built, so that whatever its setup creates is not counted as new.
  const auto before = snapshot();
  // Each string takes every place a server value has here except the switch address: switch name
  // and type, group, port, interface, DS name and the IP lists. The tasks may well fail on such
  // values; only what they leave on disk matters.
  for (const std::string& h : hostile) {
    SCOPED_TRACE(h);
    env.AnswerData(kPathGetHighGb,
                   json::array({{{"switch_type", 1},
                                 {"switch_IP", ip},
                                 {"switch_name", h},
                                 {"high_gb", 10},
                                 {"uplink_ports", {h}}},
                                {{"switch_type", 2}, {"switch_IP", ip}, {"switch_name", h}}}));
    env.AnswerData(
        kPathGetInterfaceDs,
        {{"kg_group", h},
         {"switches", json::array({{{"swip", ip},
                                    {"switch_name", h},
                                    {"switch_type", h},
                                    {"interfaces", json::array({{{"name", h}, {"ds", h}}})}}})}});
    env.AnswerData(
        kPathGetUplinkPortBurstStatus,
        {{"switch_IP", ip}, {"ports", json::array({{{"uplink_port", h}, {"status", "2"}}})}});
    env.AnswerData(kPathGetBusinessBurstIp, {{"switch_IP", ip}, {"ip", {h}}, {"ipv6", {h}}});
    env.Fire("QosLimit", env.Deadline(10s), 1);
    env.Fire("QosQueue", env.Deadline(10s));
    env.Fire("QosCollector", env.Deadline(10s));
    env.Fire("QosGlobalPolicy", env.Deadline(10s));
    env.Fire("QosAclIpGroup", env.Deadline(10s));
  }
  // Three of the strings would create this file if a shell ever saw them.
  EXPECT_FALSE(fs::exists(marker)) << "a command ran";
  // A relative path, so it is found only while the working directory is still the one beside conf.
  EXPECT_TRUE(fs::exists("../conf")) << "the working directory moved";
  // Only the day's log files may be new.
  const std::regex log_file(
      ".*/logs/(main|limitTask|queueTask|collectorTask|setQosBurstIp|setGlobalPolicy)_\\d{8}\\.log");
  // The whole path has to match: a known task name, an underscore, eight digits and .log, directly
  // in a logs directory. A switch or port name that found its way into a file name would not fit
  // the pattern.
  for (const auto& f : snapshot())
    if (!before.count(f)) {
      EXPECT_TRUE(std::regex_match(f, log_file)) << f;
    }
}

}  // namespace
}  // namespace qos::testing
