// A simulated central server and DingTalk robot on loopback, for tests and the
// demo. It answers POSTs per path from a scenario (an envelope, or a raw
// status and body, optionally gzipped, delayed, stalled half-way through the
// body, or a redirect), records every request and counts TCP connections. Its
// robot sink at /robot/send checks the timestamp and signature the way the
// real robot does and records each alert.
//
// Independent of the agent's own code on purpose: it speaks plain HTTP/JSON.
// All methods are safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace centralsim {

struct Answer {
  std::optional<nlohmann::json> envelope;  // when set, the body is its compact text
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool gzip = false;                   // body sent gzip-compressed
  std::chrono::milliseconds delay{0};  // wait before the answer's head
  bool stall = false;                  // head and half the body, then silence
  std::string redirect;                // Location; status is the redirect code
  // With gzip: the body is followed by spaces up to this many bytes before it
  // is compressed, once when the answer is set (a decompression bomb whose
  // inflated text is still valid JSON). 0: no padding.
  uint64_t pad_to = 0;
  std::shared_ptr<const std::string> compressed;  // filled by SetAnswer when padTo > 0

  // {"code":code,"message":message[,"data":data]}; no data member when nullopt.
  static Answer Envelope(int64_t code, std::string message,
                         std::optional<nlohmann::json> data = std::nullopt);
  static Answer Raw(int status, std::string body,
                    std::string content_type = "text/html; charset=utf-8");
  static Answer Redirect(std::string location, int status = 307);
};

struct Request {
  std::string method;
  std::string path;
  std::string target;                               // path and raw query as sent
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string connection;  // "addr:port" of the client side
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  std::string header(const std::string& lower_name) const;
};

struct Alert {
  std::string access_token, timestamp, sign;  // query values, decoded
  std::string msgtype, title, text;
  int64_t errcode = 0;  // what the sink answered
  std::string errmsg;
};

// The real robot's limit: past max_per_window accepted messages within window
// it answers errcode 130101 ("send too fast") and then refuses every message
// for block.
struct RobotRateLimit {
  int max_per_window = 0;  // 0: no limit
  std::chrono::steady_clock::duration window = std::chrono::minutes(1);
  std::chrono::steady_clock::duration block = std::chrono::minutes(10);
  // The clock the window and block are measured on; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

struct Options {
  std::string host = "127.0.0.1";   // loopback only
  int port = 0;                     // 0: any free port
  std::string cert_file, key_file;  // both set: HTTPS
  std::string robot_token;          // "" accepts any access_token
  std::string robot_secret;         // "" skips the signature check
  // Called with one readable line per report and alert (the program prints them).
  std::function<void(const std::string&)> on_event;
  bool print_requests = false;  // also "request METHOD PATH" for every request
  RobotRateLimit robot_rate_limit;
};

class CentralSim {
 public:
  explicit CentralSim(Options options);
  ~CentralSim();  // Stop()
  CentralSim(const CentralSim&) = delete;
  CentralSim& operator=(const CentralSim&) = delete;

  // Binds and serves on a thread of its own; false with *err on failure.
  bool Start(std::string* err);
  // Releases stalled answers, closes every connection and joins. Idempotent.
  void Stop();

  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  int port() const { return port_; }
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  std::string base_url() const;  // "http(s)://127.0.0.1:PORT"
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  std::string robot_url() const;  // baseUrl() + "/robot/send"

  // The answer for a path; paths without one answer 404, except the five
  // endpoints, which answer {"code":0,"message":"success"}.
  void SetAnswer(const std::string& path, Answer answer);
  void SetRobotSecret(const std::string& secret);
  // Replaces the limit, and forgets the messages and the block counted so far.
  void SetRobotRateLimit(RobotRateLimit limit);

  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  std::vector<Request> requests() const;
  std::vector<Request> RequestsTo(const std::string& path) const;
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  std::vector<Alert> alerts() const;
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  size_t connection_count() const;  // distinct client connections that sent a request
  // Waits until at least n requests to path (n alerts) have been recorded.
  bool WaitForRequests(const std::string& path, size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForAlerts(size_t n, std::chrono::milliseconds timeout) const;
  void ClearRecords();

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);
  void Robot(const httplib::Request& req, httplib::Response& res);
  void Respond(const Answer& a, httplib::Response& res);
  bool SleepUnlessStopping(std::chrono::milliseconds d);
  void CloseClientSockets() const;
  // With mu_ held: true when a message must be refused as sent too fast,
  // otherwise it is counted as accepted.
  bool RobotTooFast();

  const Options options_;
  const bool tls_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;                                                     // guarded by mu_
  std::map<std::string, Answer> answers_;                                     // guarded by mu_
  std::string robot_secret_;                                                  // guarded by mu_
  RobotRateLimit rate_limit_;                                                 // guarded by mu_
  std::deque<std::chrono::steady_clock::time_point> robot_accepted_;          // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> robot_blocked_until_;  // guarded by mu_
  std::vector<Request> requests_;                                             // guarded by mu_
  std::vector<Alert> alerts_;                                                 // guarded by mu_
  std::set<std::string> connections_;                                         // guarded by mu_
};

// The robot's signature: base64(HMAC-SHA256(key=secret, timestamp "\n" secret)).
std::string RobotSign(const std::string& timestamp, const std::string& secret);

// A scenario file (JSON, see README.md) read into options and answers.
bool LoadScenario(const std::string& path, Options* options, std::map<std::string, Answer>* answers,
                  std::string* err);

}  // namespace centralsim
