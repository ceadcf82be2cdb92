#include "support/gate_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace qos::testing {

GateHttpServer::GateHttpServer(std::string answer) : answer_(std::move(answer)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("GateHttpServer: cannot listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

GateHttpServer::~GateHttpServer() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    open_ = true;
  }
  cv_.notify_all();
  acceptor_.join();
  ::close(listenFd_);
  for (auto& t : threads_) t.join();
}

std::string GateHttpServer::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void GateHttpServer::Open() {
  {
    std::lock_guard lk(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

bool GateHttpServer::WaitRequests(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return requests_.size() >= n; });
}

std::vector<GateHttpServer::Request> GateHttpServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void GateHttpServer::AcceptLoop() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
    }
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void GateHttpServer::Serve(int fd) {
  std::string in;
  char buf[4096];
  size_t headerEnd = std::string::npos;
  size_t contentLength = 0;
  // Read the head, then as many body bytes as Content-Length says.
  for (;;) {
    if (headerEnd != std::string::npos && in.size() >= headerEnd + 4 + contentLength) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    if (headerEnd == std::string::npos && (headerEnd = in.find("\r\n\r\n")) != std::string::npos) {
      std::string head = in.substr(0, headerEnd);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
        contentLength = std::stoul(head.substr(at + 17));
    }
  }
  if (headerEnd != std::string::npos) {
    Request r;
    std::string line = in.substr(0, in.find("\r\n"));
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    r.method = line.substr(0, sp1);
    if (sp1 != std::string::npos && sp2 > sp1) r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    r.body = in.substr(headerEnd + 4);
    std::unique_lock lk(mu_);
    requests_.push_back(std::move(r));
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    lk.unlock();
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(answer_.size()) + "\r\nConnection: close\r\n\r\n" + answer_;
    [[maybe_unused]] ssize_t w = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }
  ::close(fd);
}

}  // namespace qos::testing
