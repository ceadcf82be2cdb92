// Test doubles for the NETCONF session: a transport over a socket, a
// transport that cuts the incoming stream at chosen offsets, and a scripted
// NETCONF peer on the other end of a socket pair.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netconf/framing.h"
#include "netconf/transport.h"

namespace qos::testing {

// Transport over a connected stream socket; owns the fd.
class FdTransport : public Transport {
 public:
  explicit FdTransport(int fd) : fd_(fd), wake_(eventfd(0, EFD_CLOEXEC)) {}
  ~FdTransport() override {
    close(fd_);
    close(wake_);
  }
  Result<std::size_t> Read(char* buf, std::size_t cap) override {
    for (;;) {
      if (shut_) return Fail(Error("transport shut down"));
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (shut_) return Fail(Error("transport shut down"));
      if (p[0].revents) {
        ssize_t n = read(fd_, buf, cap);
        if (n < 0) return Fail(Error("read failed"));
        return static_cast<std::size_t>(n);
      }
    }
  }
  Result<void> Write(std::string_view bytes) override {
    if (shut_) return Fail(Error("transport shut down"));
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return Fail(Error("write failed"));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
  }
  void Shutdown() override {
    shut_ = true;
    shutdown(fd_, SHUT_RDWR);  // the peer sees the connection end
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = write(wake_, &one, sizeof one);
  }

 private:
  const int fd_;
  const int wake_;
  std::atomic<bool> shut_{false};
};

// Hands the inner transport's bytes on so that a read ends at each of the
// given stream offsets (ascending): a message split exactly there. `seen`,
// when set, receives the number of bytes handed on so far.
class CuttingTransport : public Transport {
 public:
  CuttingTransport(std::unique_ptr<Transport> inner, std::vector<std::size_t> cuts,
                   std::size_t* seen = nullptr)
      : inner_(std::move(inner)), cuts_(std::move(cuts)), seen_(seen) {}
  Result<std::size_t> Read(char* buf, std::size_t cap) override {
    if (held_.empty()) {
      std::string tmp(64 * 1024, '\0');
      auto n = inner_->Read(tmp.data(), tmp.size());
      if (!n || *n == 0) return n;
      held_.assign(tmp.data(), *n);
    }
    std::size_t n = std::min(cap, held_.size());
    while (next_ < cuts_.size() && cuts_[next_] <= offset_) ++next_;
    if (next_ < cuts_.size()) n = std::min(n, cuts_[next_] - offset_);
    std::copy(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n), buf);
    held_.erase(0, n);
    offset_ += n;
    if (seen_) *seen_ = offset_;
    return n;
  }
  Result<void> Write(std::string_view bytes) override { return inner_->Write(bytes); }
  void Shutdown() override { inner_->Shutdown(); }

 private:
  std::unique_ptr<Transport> inner_;
  std::vector<std::size_t> cuts_;
  std::size_t next_ = 0;
  std::size_t* seen_;
  std::size_t offset_ = 0;  // bytes handed on so far
  std::string held_;
};

// A NETCONF peer run by a test: sends its hello, then answers every request
// through `answer` (nullopt: no answer). Records the requests it got.
class FakePeer {
 public:
  struct Options {
    std::string hello;    // complete hello message text
    bool chunked = true;  // framing after the hellos
    // Returns the reply message for a request, or nullopt to stay silent.
    std::function<std::optional<std::string>(const std::string& request)> answer;
  };

  // Builds a hello with the given capabilities and session id ("" for none).
  static std::string Hello(const std::vector<std::string>& caps, const std::string& session_id) {
    std::string h = "<hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><capabilities>";
    for (const auto& c : caps) h += "<capability>" + c + "</capability>";
    h += "</capabilities>";
    if (!session_id.empty()) h += "<session-id>" + session_id + "</session-id>";
    return h + "</hello>";
  }

  explicit FakePeer(Options o) : opts_(std::move(o)) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    fd_ = sv[1];
    client_fd_ = sv[0];
    thread_ = std::thread([this] { Run(); });
  }
  ~FakePeer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

  // The client end; call once.
  std::unique_ptr<Transport> ClientTransport() { return std::make_unique<FdTransport>(client_fd_); }

  // Sends raw bytes to the client (e.g. a late or unsolicited reply).
  void SendRaw(const std::string& bytes) {
    std::lock_guard lk(write_mu_);
    [[maybe_unused]] ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void SendMessage(const std::string& msg) {
    SendRaw(EncodeFrame(opts_.chunked ? Framing::kChunked : Framing::kEndOfMessage, msg));
  }

  // Ends the connection from the peer's side.
  void CloseConnection() { shutdown(fd_, SHUT_RDWR); }

  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  std::vector<std::string> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // True once the client's side of the connection has ended.
  bool SawEof() const { return eof_; }
  // Waits (bounded) for the client to end the connection.
  bool WaitEof() const {
    for (int i = 0; i < 500 && !eof_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return eof_;
  }

 private:
  void Run() {
    SendRaw(EncodeEndOfMessage(opts_.hello));
    FrameReader frames(Framing::kEndOfMessage);
    bool hello = false;
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      frames.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
      for (;;) {
        auto m = frames.Next();
        if (!m || !*m) break;
        if (!hello) {
          hello = true;
          {
            std::lock_guard lk(mu_);
            requests_.push_back(**m);
          }
          frames.SetFraming(opts_.chunked ? Framing::kChunked : Framing::kEndOfMessage);
          continue;
        }
        {
          std::lock_guard lk(mu_);
          requests_.push_back(**m);
        }
        if (opts_.answer) {
          if (auto reply = opts_.answer(**m)) SendMessage(*reply);
        }
      }
    }
    eof_ = true;
  }

  Options opts_;
  int fd_ = -1;
  int client_fd_ = -1;
  std::thread thread_;
  std::mutex write_mu_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // the client's hello first
  std::atomic<bool> eof_{false};
};

// The message-id attribute of a request, or "" without one.
inline std::string MessageId(const std::string& request) {
  auto p = request.find("message-id=\"");
  if (p == std::string::npos) return "";
  p += 12;
  return request.substr(p, request.find('"', p) - p);
}

}  // namespace qos::testing
