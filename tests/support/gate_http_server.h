// A loopback HTTP/1.1 server that holds every request until the test opens
// its gate, then answers each one with a fixed JSON body. It shows what a
// caller does while a peer is slow (a robot endpoint that does not answer).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "support/raw_http_server.h"

namespace qos::testing {

class GateHttpServer {
 public:
  using Request = RawHttpServer::Request;

  // Listens on 127.0.0.1 on a free port.
  explicit GateHttpServer(std::string answer = R"({"errcode":0,"errmsg":"ok"})");
  // Opens the gate, stops listening and joins every connection thread.
  ~GateHttpServer();
  GateHttpServer(const GateHttpServer&) = delete;
  GateHttpServer& operator=(const GateHttpServer&) = delete;

  std::string Url() const { return server_.Url(); }  // "http://127.0.0.1:<port>"
  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  int port() const { return server_.port(); }

  // Answers every held request, and every later one at once.
  void Open();
  // Waits until n requests have been read in full.
  bool WaitRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::vector<Request> Requests() const { return server_.Requests(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
  size_t read_ = 0;    // guarded by mu_: requests read in full
  // Last: stopped (its connection threads joined) before the gate goes away.
  RawHttpServer server_;
};

}  // namespace qos::testing
