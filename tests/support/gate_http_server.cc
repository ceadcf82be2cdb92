/*
 * Each request parks its connection thread in the handler on one condition variable, which also
 * wakes a test waiting for a number of arrivals.
 */
#include "support/gate_http_server.h"

#include <utility>

namespace qos::testing {

GateHttpServer::GateHttpServer(std::string answer) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(answer.size()) + "\r\n";
  server_.SetHandler([this, head, answer = std::move(answer)](const Request&) {
    std::unique_lock lk(mu_);
    ++read_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    return RawHttpServer::Fixed(head, answer);
  });
}

// Opening first is required: a handler still waiting would never return, and server_'s destructor
// joins its thread.
GateHttpServer::~GateHttpServer() { Open(); }

void GateHttpServer::Open() {
  {
    std::lock_guard lk(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

bool GateHttpServer::WaitRequests(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return read_ >= n; });
}

}  // namespace qos::testing
