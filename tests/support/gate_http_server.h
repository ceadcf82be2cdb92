// A loopback HTTP/1.1 server that holds every request until the test opens
// its gate, then answers each one with a fixed JSON body. It shows what a
// caller does while a peer is slow (a robot endpoint that does not answer).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qos::testing {

class GateHttpServer {
 public:
  struct Request {
    std::string method, target, body;
  };

  // Listens on 127.0.0.1 on a free port.
  explicit GateHttpServer(std::string answer = R"({"errcode":0,"errmsg":"ok"})");
  // Opens the gate, stops listening and joins every connection thread.
  ~GateHttpServer();
  GateHttpServer(const GateHttpServer&) = delete;
  GateHttpServer& operator=(const GateHttpServer&) = delete;

  std::string Url() const;  // "http://127.0.0.1:<port>"
  int port() const { return port_; }

  // Answers every held request, and every later one at once.
  void Open();
  // Waits until n requests have been read in full.
  bool WaitRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::vector<Request> Requests() const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  const std::string answer_;
  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool stopping_ = false;
  std::vector<Request> requests_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace qos::testing
