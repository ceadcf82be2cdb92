#include "support/netconfd_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/strf.h"

namespace qos::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kNetconfd = "/usr/sbin/netconfd";
constexpr const char* kSubsystem = "/usr/sbin/netconf-subsystem";
constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSystemModules = "/usr/share/yuma/modules";

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Put(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  chmod(path.c_str(), 0644);
}

int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

int FreeLoopbackPort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

bool Accepts(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{.sin_family = AF_INET,
                .sin_port = htons(static_cast<uint16_t>(port)),
                .sin_addr = {htonl(INADDR_LOOPBACK)}};
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

bool Exited(pid_t pid) {
  int status;
  return waitpid(pid, &status, WNOHANG) == pid;
}

void Stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100 && !Exited(pid); ++i) std::this_thread::sleep_for(20ms);
  if (kill(pid, 0) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid = -1;
}

// Starts argv[0] with its output in `out`; as `uid`/`gid` with HOME=home
// when uid is not 0.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out, uid_t uid, gid_t gid,
            const std::string& home) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
  }
  int null = open("/dev/null", O_RDONLY);
  if (null >= 0) dup2(null, STDIN_FILENO);
  if (uid != 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    setenv("HOME", home.c_str(), 1);
    if (chdir(home.c_str()) != 0) _exit(126);
  }
  execv(args[0], args.data());
  _exit(127);
}

}  // namespace

std::string NetconfdPeer::Unavailable() {
  if (geteuid() != 0) return "needs root: the peer adds a throw-away user and runs sshd";
  for (const char* p : {kNetconfd, kSubsystem, kSshd})
    if (access(p, X_OK) != 0) return Strf("%s is not installed (scripts/setup installs it)", p);
  return {};
}

Result<std::unique_ptr<NetconfdPeer>> NetconfdPeer::Start(const NetconfdOptions& opts) {
  if (std::string why = Unavailable(); !why.empty()) return Fail(Error(why));
  std::unique_ptr<NetconfdPeer> peer(new NetconfdPeer());
  if (auto r = peer->Setup(); !r) return Fail(r.error());
  if (auto r = peer->StartNetconfd(opts); !r) return Fail(r.error());
  const std::string conf = peer->dir_ + "/sshd_config";
  peer->sshd_ = Spawn({kSshd, "-D", "-f", conf, "-E", peer->dir_ + "/sshd.log"},
                      peer->dir_ + "/sshd.out", 0, 0, "");
  for (int i = 0; i < 500 && !Accepts(peer->port_); ++i) {
    if (Exited(peer->sshd_)) {
      peer->sshd_ = -1;
      return Fail(MakeError("sshd exited: %s", peer->SshdLog()));
    }
    std::this_thread::sleep_for(10ms);
  }
  if (!Accepts(peer->port_)) return Fail(MakeError("sshd does not listen: %s", peer->SshdLog()));
  return peer;
}

Result<void> NetconfdPeer::Setup() {
  char tmpl[] = "/tmp/qos-netconfd-XXXXXX";
  if (!mkdtemp(tmpl)) return Fail(Error("mkdtemp failed"));
  dir_ = tmpl;
  chmod(dir_.c_str(), 0755);  // the user's home: netconfd and the subsystem run as it
  static int serial = 0;
  user_ = Strf("qosncd%dx%d", getpid(), ++serial);
  password_ = Strf("pw-%d-netconfd", getpid());
  if (Shell("useradd --no-create-home --home-dir " + dir_ + " --shell /bin/sh " + user_) != 0)
    return Fail(MakeError("useradd %s failed", user_));
  user_added_ = true;
  if (Shell("echo '" + user_ + ":" + password_ + "' | chpasswd") != 0)
    return Fail(Error("chpasswd failed"));
  // netconfd keeps its work files in $HOME/.yuma of the user it runs as, and
  // its socket and logs in run/.
  for (const char* sub : {"/.yuma", "/run", "/yang"}) {
    fs::create_directories(dir_ + sub);
    if (Shell(Strf("chown %s '%s%s'", user_, dir_, sub)) != 0)
      return Fail(MakeError("chown %s%s failed", dir_, sub));
  }
  if (Shell("ssh-keygen -q -t ed25519 -N '' -f " + dir_ + "/host_key") != 0)
    return Fail(Error("ssh-keygen failed"));
  mkdir("/run/sshd", 0755);  // sshd's privilege-separation directory
  port_ = FreeLoopbackPort();
  Put(dir_ + "/sshd_config", Strf(R"(Port %d
ListenAddress 127.0.0.1
HostKey %s/host_key
PidFile %s/sshd.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
PermitRootLogin no
AllowUsers %s
AuthorizedKeysFile none
StrictModes no
LogLevel DEBUG1
Subsystem netconf %s --ncxserver-sockname=%d@%s/run/ncx.sock
)",
                                  port_, dir_, dir_, user_, kSubsystem, port_, dir_));
  Put(KnownHostsFile(), Strf("[127.0.0.1]:%d %s", port_, Slurp(dir_ + "/host_key.pub")));
  return Ok();
}

Result<void> NetconfdPeer::StartNetconfd(const NetconfdOptions& opts) {
  const passwd* pw = getpwnam(user_.c_str());
  if (!pw) return Fail(MakeError("no user %s", user_));
  const std::string yang = dir_ + "/yang";
  std::vector<std::string> argv = {kNetconfd,
                                   "--no-startup",
                                   "--target=" + opts.target,
                                   Strf("--port=%d", port_),
                                   "--modpath=" + yang + ":" + kSystemModules,
                                   "--ncxserver-sockname=" + dir_ + "/run/ncx.sock",
                                   "--superuser=" + user_,
                                   Strf("--log=%s/run/netconfd-%d.log", dir_, ++runs_),
                                   "--log-level=info"};
  if (opts.base10_only) argv.push_back("--protocols=netconf1.0");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(yang, ec)) fs::remove(e.path(), ec);
  for (const auto& e : fs::directory_iterator(opts.yang_dir, ec)) {
    if (e.path().extension() != ".yang") continue;
    fs::copy_file(e.path(), yang + "/" + e.path().filename().string(), ec);
    chmod((yang + "/" + e.path().filename().string()).c_str(), 0644);
    argv.push_back("--module=" + e.path().stem().string());
  }
  if (ec) return Fail(MakeError("copy the YANG modules from %s: %s", opts.yang_dir, ec.message()));
  argv.insert(argv.end(), opts.extra_args.begin(), opts.extra_args.end());
  const std::string socket = dir_ + "/run/ncx.sock";
  unlink(socket.c_str());
  netconfd_ =
      Spawn(argv, Strf("%s/run/netconfd-%d.out", dir_, runs_), pw->pw_uid, pw->pw_gid, dir_);
  for (int i = 0; i < 1000 && access(socket.c_str(), F_OK) != 0; ++i) {
    if (Exited(netconfd_)) {
      netconfd_ = -1;
      return Fail(MakeError("netconfd exited: %s%s",
                            Slurp(Strf("%s/run/netconfd-%d.out", dir_, runs_)), NetconfdLog()));
    }
    std::this_thread::sleep_for(10ms);
  }
  if (access(socket.c_str(), F_OK) != 0)
    return Fail(MakeError("netconfd made no socket: %s", NetconfdLog()));
  return Ok();
}

void NetconfdPeer::StopNetconfd() { Stop(netconfd_); }

Result<void> NetconfdPeer::Restart(const NetconfdOptions& opts) {
  StopNetconfd();
  return StartNetconfd(opts);
}

NetconfdPeer::~NetconfdPeer() {
  Stop(sshd_);
  StopNetconfd();
  // The user's last subsystem process may still be on its way out.
  for (int i = 0; user_added_ && i < 50 && Shell("userdel -f " + user_) != 0; ++i)
    std::this_thread::sleep_for(100ms);
  if (!dir_.empty()) fs::remove_all(dir_);
}

std::string NetconfdPeer::NetconfdLog() const {
  return Slurp(Strf("%s/run/netconfd-%d.log", dir_, runs_));
}

std::string NetconfdPeer::SshdLog() const { return Slurp(dir_ + "/sshd.log"); }

}  // namespace qos::testing
