#include "central-sim/central_sim.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>

namespace centralsim {
namespace {

const char* const kEndpoints[] = {
    "/velmark/get_high_gb",
    "/velmark/get_interface_ds",
    "/velmark/report/switch_interface_info",
    "/velmark/get_business_burst_ip",
    "/velmark/get_uplink_port_burst_status",
};
// Also listed in kEndpoints, so a report is both passed to on_event and answered with the success
// envelope by default.
constexpr const char* kReportPath = "/velmark/report/switch_interface_info";
constexpr const char* kRobotPath = "/robot/send";
// Robot accepts a timestamp up to this far on either side of the local clock.
constexpr int64_t kHourMillis = 3600 * 1000;

// Compresses in a single deflate call. That works because deflateBound, asked after the stream's
// parameters are set, gives an output size that Z_FINISH cannot exceed. Adding 16 to the window
// bits selects a gzip wrapper instead of a zlib one.
std::string Gzip(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// gzip of text followed by spaces up to pad_to bytes, compressed a block at a
// time so that the inflated size never has to fit in memory.
std::string GzipPadded(const std::string& text, uint64_t pad_to) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  std::string block(1 << 20, ' ');
  char buf[1 << 16];
  // Pushes one piece of input through the stream. A completely filled buf means deflate may still
  // hold output, so the loop goes on until a call leaves room; by then the input has been consumed
  // too.
  auto feed = [&](const char* data, size_t n, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  };
  feed(text.data(), text.size(), Z_NO_FLUSH);
  // A pad_to at or below the text's size adds nothing. With 100 bytes of text and pad_to 3000000,
  // left starts at 2999900 and goes out as two blocks of 1048576 and one of 902748.
  for (uint64_t left = pad_to > text.size() ? pad_to - text.size() : 0; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    feed(block.data(), n, Z_NO_FLUSH);
    left -= n;
  }
  // Finishing with no input writes the last block and the gzip trailer; without it a client would
  // see a truncated stream.
  feed(nullptr, 0, Z_FINISH);
  deflateEnd(&zs);
  return out;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

std::string Lower(std::string s) {
  // The cast to unsigned char matters because tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One line of an alert's text for the console: its lines joined with " | ".
std::string OneLine(const std::string& text) {
  std::string out;
  size_t start = 0;
  // Empty lines are dropped, so "a\n\nb" becomes "a | b". A text ending in a newline gives one
  // last empty piece at start == size, where find returns npos and the loop ends.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty()) out += (out.empty() ? "" : " | ") + line;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Sums the interfaces over the switches: two switches with 3 and 1 interfaces print switches=2
// entries=4. Switches without an interfaces array still count as switches.
std::string ReportLine(const std::string& body) {
  // With exceptions turned off, a malformed body comes back as a discarded value, which the next
  // line turns into a readable message.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "report (not JSON): " + body;
  size_t entries = 0, switches = 0;
  if (j.contains("switches") && j["switches"].is_array()) {
    switches = j["switches"].size();
    for (const auto& s : j["switches"])
      if (s.contains("interfaces") && s["interfaces"].is_array()) entries += s["interfaces"].size();
  }
  return "report kg_group=" + j.value("kg_group", std::string()) +
         " switches=" + std::to_string(switches) + " entries=" + std::to_string(entries) + " " +
         body;
}

}  // namespace

// The lookup is exact, so lower_name must already be in lower case, as Handle stores the names. A
// missing header and an empty one both give an empty string.
std::string Request::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

// Leaves status and content type at their defaults, 200 and JSON. A data value holding JSON null
// is still written as a member.
Answer Answer::Envelope(int64_t code, std::string message, std::optional<nlohmann::json> data) {
  Answer a;
  nlohmann::json env = nlohmann::json::object();
  env["code"] = code;
  env["message"] = std::move(message);
  if (data) env["data"] = std::move(*data);
  a.envelope = std::move(env);
  return a;
}

Answer Answer::Raw(int status, std::string body, std::string content_type) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.content_type = std::move(content_type);
  return a;
}

// Clearing the content type lets Respond send the redirect with neither a body nor a Content-Type
// header.
Answer Answer::Redirect(std::string location, int status) {
  Answer a;
  a.status = status;
  a.redirect = std::move(location);
  a.content_type.clear();
  return a;
}

// The secret is used twice, as the HMAC key and as the second line of the signed text.
std::string RobotSign(const std::string& timestamp, const std::string& secret) {
  const std::string to_sign = timestamp + "\n" + secret;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(), digest, &len);
  // A SHA-256 digest is 32 bytes, which encode to 44 characters plus a terminating NUL, so 128 is
  // ample. The returned n leaves out the NUL.
  unsigned char b64[128];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<const char*>(b64), static_cast<size_t>(n));
}

CentralSim::CentralSim(Options options)
    : options_(std::move(options)),
      tls_(!options_.cert_file.empty() && !options_.key_file.empty()),
      robot_secret_(options_.robot_secret),
      rate_limit_(options_.robot_rate_limit) {}

// The workers use the members, and destroying a joinable thread_ would terminate the process, so
// everything is stopped and joined first.
CentralSim::~CentralSim() { Stop(); }

bool CentralSim::Start(std::string* err) {
  if (!IsLoopback(options_.host)) {
    *err = "refusing to listen on " + options_.host + ": loopback addresses only";
    return false;
  }
  if (tls_) {
    server_ =
        std::make_unique<httplib::SSLServer>(options_.cert_file.c_str(), options_.key_file.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) {
    *err = "cannot set up the server (certificate or key unreadable?)";
    return false;
  }
  // httplib keeps a worker on a connection for as long as it stays open, so a delayed or stalled
  // answer occupies one of these 32 threads.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // httplib closes a connection after this many requests. The high limit leaves closing to the
  // client, so connections_ reflects how the client reuses its connections.
  server_->set_keep_alive_max_count(1000000);
  server_->set_keep_alive_timeout(10);  // bounds Stop() should closing connections fail
  server_->set_tcp_nodelay(true);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  // The pattern matches every path, so requests to unknown paths also reach Handle and are
  // recorded before their 404.
  server_->Get(".*", handler)
      .Post(".*", handler)
      .Put(".*", handler)
      .Patch(".*", handler)
      .Delete(".*", handler);
  if (options_.port > 0) {
    if (!server_->bind_to_port(options_.host, options_.port)) {
      *err = "cannot bind " + options_.host + ":" + std::to_string(options_.port);
      return false;
    }
    port_ = options_.port;
  } else {
    port_ = server_->bind_to_any_port(options_.host);
    if (port_ <= 0) {
      *err = "cannot bind " + options_.host;
      return false;
    }
  }
  // Binding is already done here, so bind errors could be returned to the caller and port_ is
  // settled before the new thread starts.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only works once the server runs; wait for that.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void CentralSim::Stop() {
  {
    // Setting the flag under the lock keeps a worker from missing it between testing stopping_ and
    // going to sleep.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  // Workers asleep in a delay or a stall have to wake up, or the join below would wait for them.
  cv_.notify_all();
  // True when the server was never started or has already been joined.
  if (!thread_.joinable()) return;
  server_->stop();
  // httplib waits for idle keep-alive connections to time out before its
  // workers end; end them now instead.
  std::atomic<bool> joined{false};
  // Repeats the sweep every 10 ms until the join returns, since one pass can miss a connection
  // accepted while it was running.
  std::thread closer([&] {
    while (!joined) {
      CloseClientSockets();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  thread_.join();
  joined = true;
  closer.join();
}

void CentralSim::CloseClientSockets() const {
  // Work on private duplicates taken through a pidfd: a number read from
  // /proc/self/fd may be closed and reused by a worker at any moment, but the
  // duplicate keeps naming the socket it was taken from.
  static const int kSelf = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  if (kSelf < 0) return;  // old kernel: httplib's own keep-alive time-out ends them
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  // The numbers are collected before any duplicate is made, because the duplicates would otherwise
  // show up in the directory being read.
  std::vector<int> fds;
  while (dirent* e = readdir(dir))
    if (std::isdigit(static_cast<unsigned char>(e->d_name[0]))) fds.push_back(std::atoi(e->d_name));
  const int own = dirfd(dir);
  for (int fd : fds) {
    if (fd == own || fd == kSelf) continue;
    const int dup = static_cast<int>(syscall(SYS_pidfd_getfd, kSelf, fd, 0));
    // The descriptor was closed after it was listed, so there is nothing left to shut down.
    if (dup < 0) continue;
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    // Stays -1 for files, pipes and other descriptors without an internet address, which therefore
    // cannot match port_.
    int local_port = -1;
    if (getsockname(dup, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      if (local.ss_family == AF_INET)
        local_port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
      if (local.ss_family == AF_INET6)
        local_port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    }
    len = sizeof peer;
    // Server-side ends of our connections: local port is ours and a peer exists.
    if (local_port == port_ && getpeername(dup, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
      shutdown(dup, SHUT_RDWR);
    // This drops just the duplicate. The shutdown acts on the socket itself, so the worker's own
    // descriptor sees the end and the worker closes it.
    close(dup);
  }
  closedir(dir);
}

std::string CentralSim::base_url() const {
  std::string host =
      options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

std::string CentralSim::robot_url() const { return base_url() + kRobotPath; }

// Padding is compressed before the lock is taken, so a large pad_to does not hold up the handlers.
// Requests already being answered keep the copy they took; copies share the compressed bytes
// through the pointer.
void CentralSim::SetAnswer(const std::string& path, Answer answer) {
  if (answer.gzip && answer.pad_to > 0 && !answer.compressed)
    answer.compressed = std::make_shared<const std::string>(
        GzipPadded(answer.envelope ? answer.envelope->dump() : answer.body, answer.pad_to));
  std::lock_guard lk(mu_);
  answers_[path] = std::move(answer);
}

void CentralSim::SetRobotSecret(const std::string& secret) {
  std::lock_guard lk(mu_);
  robot_secret_ = secret;
}

void CentralSim::SetRobotRateLimit(RobotRateLimit limit) {
  std::lock_guard lk(mu_);
  rate_limit_ = std::move(limit);
  robot_accepted_.clear();
  robot_blocked_until_.reset();
}

bool CentralSim::RobotTooFast() {
  if (rate_limit_.max_per_window <= 0) return false;
  const auto now = rate_limit_.now ? rate_limit_.now() : std::chrono::steady_clock::now();
  if (robot_blocked_until_ && now < *robot_blocked_until_) return true;
  robot_blocked_until_.reset();
  while (!robot_accepted_.empty() && robot_accepted_.front() + rate_limit_.window <= now)
    robot_accepted_.pop_front();
  if (robot_accepted_.size() >= static_cast<size_t>(rate_limit_.max_per_window)) {
    robot_blocked_until_ = now + rate_limit_.block;
    return true;
  }
  robot_accepted_.push_back(now);
  return false;
}

std::vector<Request> CentralSim::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<Request> CentralSim::RequestsTo(const std::string& path) const {
  std::lock_guard lk(mu_);
  std::vector<Request> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

std::vector<Alert> CentralSim::alerts() const {
  std::lock_guard lk(mu_);
  return alerts_;
}

size_t CentralSim::connection_count() const {
  std::lock_guard lk(mu_);
  return connections_.size();
}

bool CentralSim::WaitForRequests(const std::string& path, size_t n,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // The recorded requests are counted afresh at each wake-up, so ClearRecords sets the wait back.
  // It returns false on time-out, and at once with true when n is 0. Stop does not end the wait
  // early.
  return cv_.wait_for(lk, timeout, [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const Request& r) { return r.path == path; })) >=
           n;
  });
}

bool CentralSim::WaitForAlerts(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return alerts_.size() >= n; });
}

// Scripted answers and the secret stay. A connection that is still open is counted again at its
// next request.
void CentralSim::ClearRecords() {
  std::lock_guard lk(mu_);
  requests_.clear();
  alerts_.clear();
  connections_.clear();
}

// Returns true when the full time has passed and false when Stop cut it short. The wait releases
// mu_, so other requests go on meanwhile.
bool CentralSim::SleepUnlessStopping(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return !cv_.wait_for(lk, d, [&] { return stopping_; });
}

void CentralSim::Handle(const httplib::Request& req, httplib::Response& res) {
  Request r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  for (const auto& [k, v] : req.headers) r.headers.emplace(Lower(k), v);
  r.body = req.body;
  r.connection = req.remote_addr + ":" + std::to_string(req.remote_port);
  std::optional<Answer> answer;
  {
    std::lock_guard lk(mu_);
    // Recording comes before answering, so a test can wait for a request whose answer is delayed
    // or stalled.
    requests_.push_back(r);
    connections_.insert(r.connection);
    // A copy is taken so that Respond can run without the lock while SetAnswer replaces the entry.
    if (auto it = answers_.find(req.path); it != answers_.end()) answer = it->second;
  }
  cv_.notify_all();
  if (options_.print_requests && options_.on_event)
    options_.on_event("request " + req.method + " " + req.path);
  if (req.path == kReportPath && options_.on_event) options_.on_event(ReportLine(req.body));
  // A scripted answer for the robot path takes the place of the sink: nothing is verified and no
  // alert is recorded.
  if (req.path == kRobotPath && !answer) {
    Robot(req, res);
    return;
  }
  if (!answer) {
    bool known = std::any_of(std::begin(kEndpoints), std::end(kEndpoints),
                             [&](const char* p) { return req.path == p; });
    answer = known ? Answer::Envelope(0, "success")
                   : Answer::Raw(404, "404 page not found\n", "text/plain");
  }
  Respond(*answer, res);
}

void CentralSim::Robot(const httplib::Request& req, httplib::Response& res) {
  Alert a;
  a.access_token = req.get_param_value("access_token");
  a.timestamp = req.get_param_value("timestamp");
  a.sign = req.get_param_value("sign");
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_object()) {
    a.msgtype = body.value("msgtype", std::string());
    if (body.contains("markdown") && body["markdown"].is_object()) {
      a.title = body["markdown"].value("title", std::string());
      a.text = body["markdown"].value("text", std::string());
    }
  }
  std::string secret;
  {
    std::lock_guard lk(mu_);
    secret = robot_secret_;
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  char* end = nullptr;
  const long long ts = std::strtoll(a.timestamp.c_str(), &end, 10);
  const bool ts_ok = !a.timestamp.empty() && *end == '\0' && std::llabs(now - ts) <= kHourMillis;
  if (!options_.robot_token.empty() && a.access_token != options_.robot_token) {
    a.errcode = 300001;
    a.errmsg = "token is not exist";
  } else if (!secret.empty() && !ts_ok) {
    a.errcode = 310000;
    a.errmsg = "invalid timestamp";
  } else if (!secret.empty() && a.sign != RobotSign(a.timestamp, secret)) {
    a.errcode = 310000;
    a.errmsg = "sign not match";
  } else if (a.msgtype != "markdown" || a.title.empty() || a.text.empty()) {
    a.errcode = 40035;
    a.errmsg = "invalid markdown message";
  } else if (std::lock_guard lk(mu_); RobotTooFast()) {
    a.errcode = 130101;
    a.errmsg =
        "send too fast, exceed " + std::to_string(rate_limit_.max_per_window) + " times per minute";
  } else {
    a.errmsg = "ok";
  }
  nlohmann::json answer = {{"errcode", a.errcode}, {"errmsg", a.errmsg}};
  res.status = 200;
  res.set_content(answer.dump(), "application/json;charset=utf-8");
  if (options_.on_event)
    options_.on_event("alert " +
                      std::string(a.errcode == 0 ? "accepted" : "refused (" + a.errmsg + ")") +
                      " title=" + a.title + " text=" + OneLine(a.text));
  {
    std::lock_guard lk(mu_);
    alerts_.push_back(std::move(a));
  }
  cv_.notify_all();
}

void CentralSim::Respond(const Answer& a, httplib::Response& res) {
  // When Stop interrupts the delay, the scripted answer is abandoned and res is left unfilled.
  if (a.delay.count() > 0 && !SleepUnlessStopping(a.delay)) return;
  res.status = a.status;
  if (!a.redirect.empty()) res.set_header("Location", a.redirect);
  // Bytes prepared by SetAnswer win over the envelope, and the envelope wins over the plain body.
  std::string body = a.compressed ? *a.compressed : a.envelope ? a.envelope->dump() : a.body;
  if (a.gzip) {
    if (!a.compressed) body = Gzip(body);
    res.set_header("Content-Encoding", "gzip");
  }
  if (body.empty()) {
    if (!a.content_type.empty()) res.set_header("Content-Type", a.content_type);
    return;
  }
  // A content provider with a length keeps httplib from compressing on its own.
  auto shared = std::make_shared<std::string>(std::move(body));
  // A stalled body of 10 bytes stops after 5. At least one byte is sent, so the client always sees
  // the body begin.
  const size_t half = a.stall ? std::max<size_t>(1, shared->size() / 2) : shared->size();
  // httplib calls the provider after Respond has returned, so the lambda holds the body through a
  // shared pointer. The announced length is the full size even for a stall, which leaves the
  // client waiting for the rest.
  res.set_content_provider(shared->size(),
                           a.content_type.empty() ? "application/octet-stream" : a.content_type,
                           [this, shared, half](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset < half)
                               return sink.write(shared->data() + offset, half - offset);
                             if (half < shared->size()) {
                               // Returning false afterwards tells httplib to give up on the
                               // connection instead of asking for more data.
                               SleepUnlessStopping(std::chrono::hours(1));  // the stall: until Stop
                               return false;
                             }
                             return true;
                           });
}

}  // namespace centralsim
