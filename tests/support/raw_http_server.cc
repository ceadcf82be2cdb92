/*
 * One thread accepts connections and starts another for each, which reads a request, records it,
 * asks the handler for an Answer and writes that piece by piece. Socket waits are polls of at most
 * 100 ms, after which stopping_ is looked at again; this is what lets the destructor join the
 * threads soon after setting it. A handler that blocks is not interrupted, so its owner must
 * release it before the server is destroyed. mu_ guards the handler, the recorded requests and the
 * thread list.
 */
#include "support/raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <stdexcept>

namespace qos::testing {
namespace {

// Writes all of data unless the peer goes away or the server stops.
bool WriteAll(int fd, std::string_view data, const std::atomic<bool>& stopping) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    if (stopping) return false;
    if (::poll(&p, 1, 100) <= 0) continue;
    // MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE that could end the
    // process. MSG_DONTWAIT keeps a full socket buffer from blocking past the next look at
    // stopping.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

RawHttpServer::Answer RawHttpServer::Fixed(std::string head, std::string body) {
  if (body.empty()) return Answer{std::move(head), nullptr};
  auto bytes = std::make_shared<const std::string>(std::move(body));
  // The position is shared because std::function may copy the closure, and every copy must go on
  // from the same place.
  auto at = std::make_shared<size_t>(0);
  return Answer{std::move(head), [bytes, at](std::string* piece) {
                  if (*at == bytes->size()) return false;
                  // assign clips at the end of the body: 70000 bytes go out as 65536, then 4464,
                  // and the third call returns false.
                  piece->assign(*bytes, *at, 65536);
                  *at += piece->size();
                  return true;
                }};
}

RawHttpServer::RawHttpServer(const std::string& host) : host_(host) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      (ntohl(addr.sin_addr.s_addr) >> 24) != 127)
    throw std::runtime_error("RawHttpServer: not a loopback address: " + host);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("RawHttpServer: cannot listen on " + host);
  port_ = ntohs(addr.sin_port);
  // Started last, since the loop uses the listening socket at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

RawHttpServer::~RawHttpServer() {
  stopping_ = true;
  // The acceptor must be finished first: after that nothing adds to threads_, so the swap takes
  // them all.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    // The lock covers only the swap. Joining under it would deadlock with a Serve thread that
    // still needs mu_.
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void RawHttpServer::SetHandler(Handler handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

std::string RawHttpServer::Url() const { return "http://" + host_ + ":" + std::to_string(port_); }

std::vector<RawHttpServer::Request> RawHttpServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void RawHttpServer::ClearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

void RawHttpServer::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void RawHttpServer::Serve(int fd) {
  std::string in;
  char buf[4096];
  size_t head_end = std::string::npos;
  size_t content_length = 0;
  // The head, then as many body bytes as Content-Length says.
  while (!stopping_) {
    // The 4 is the blank line's "\r\n\r\n": with head_end 30 and a length of 10, the request is
    // complete at 44 bytes. Without a Content-Length it is complete once the head is.
    if (head_end != std::string::npos && in.size() >= head_end + 4 + content_length) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
      std::string head = in.substr(0, head_end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The leading line break ties the match to the start of a header line; with it the pattern
      // is 17 characters long.
      if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
        content_length = std::stoul(head.substr(at + 17));
    }
  }
  // The loop also ends on a stop, a read error or an early close, so completeness is checked
  // again; a partial request is neither recorded nor answered.
  if (head_end != std::string::npos && in.size() >= head_end + 4 + content_length) {
    Request r;
    const std::string line = in.substr(0, in.find("\r\n"));
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
    const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    r.method = line.substr(0, sp1);
    if (sp1 != std::string::npos && sp2 > sp1) r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    r.body = in.substr(head_end + 4);
    Handler handler;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(r);
      // Copied so that the handler runs without mu_: it may block while other connections are
      // served and Requests() is read.
      handler = handler_;
    }
    Answer a = handler ? handler(r) : Fixed("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n");
    bool ok = WriteAll(fd, a.head + "Connection: close\r\n\r\n", stopping_);
    std::string piece;
    while (ok && a.next && a.next(&piece)) ok = WriteAll(fd, piece, stopping_);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace qos::testing
