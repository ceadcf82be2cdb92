// A loopback HTTP/1.1 server whose answers are whatever bytes a test writes:
// any status line and headers, lengths that lie, bodies made as they are sent
// (gigabytes cost nothing). It plays peers no proper server library would.
// One request per connection: each answer ends by closing it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qos::testing {

class RawHttpServer {
 public:
  struct Request {
    std::string method, target, body;
  };
  struct Answer {
    // Status line and header lines, each ending in "\r\n"; "Connection:
    // close" and the blank line that ends the head are added.
    std::string head;
    // The body's next piece into *piece; false when there is no more. Empty:
    // no body. Writing stops early when the client goes away. *piece is the
    // same string each time: assigning to it reuses its buffer, which keeps
    // the server's own allocations out of the client's memory figures.
    std::function<bool(std::string* piece)> next;
  };
  using Handler = std::function<Answer(const Request&)>;

  // A head and a body sent whole.
  static Answer Fixed(std::string head, std::string body = "");

  // Listens on host (a 127.0.0.0/8 address) on a free port; throws when it cannot.
  explicit RawHttpServer(const std::string& host = "127.0.0.1");
  // Stops listening and joins every connection thread.
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  // Who answers the requests from now on (until set: 404 with no body).
  void SetHandler(Handler handler);
  std::string Url() const;  // "http://HOST:PORT"
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  int port() const { return port_; }
  std::vector<Request> Requests() const;  // in the order they were read
  void ClearRequests();

 private:
  void AcceptLoop();
  void Serve(int fd);

  const std::string host_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  Handler handler_;                   // guarded by mu_
  std::vector<Request> requests_;     // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace qos::testing
