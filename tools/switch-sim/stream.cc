/*
 * Moves bytes over one or two descriptors in a way that another thread can end. Read, and Write
 * once its descriptor is full, wait in poll on that descriptor and on the read end of a private
 * pipe. Shutdown sets an atomic flag, shuts the sockets down and writes one byte to the pipe;
 * nothing reads that byte back, so later polls return at once as well.
 */
#include "switch-sim/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strf.h"

namespace qos::switchsim {

FdStream::FdStream(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {
  // Without a pipe both ends are -1, which poll skips, so data still flows.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

FdStream::~FdStream() {
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
}

Result<size_t> FdStream::Read(char* buf, size_t cap) {
  for (;;) {
    if (down_) return Fail(Error("stream shut down"));
    pollfd fds[2] = {{read_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(MakeError("poll: %s", std::strerror(errno)));
    }
    if (down_ || fds[1].revents) return Fail(Error("stream shut down"));
    if (!fds[0].revents) continue;
    ssize_t n = read(read_fd_, buf, cap);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    // A reset by the peer counts as its end of stream, not as an error.
    if (errno == ECONNRESET) return 0;
    return Fail(MakeError("read: %s", std::strerror(errno)));
  }
}

Result<void> FdStream::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (down_) return Fail(Error("stream shut down"));
    ssize_t n = send(write_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // send works on sockets only; a pipe fails with ENOTSOCK and goes through write instead.
    if (n < 0 && errno == ENOTSOCK) n = write(write_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // The result is not needed: the loop tests down_ again and retries.
        pollfd fds[2] = {{write_fd_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
        poll(fds, 2, -1);
        continue;
      }
      return Fail(MakeError("write: %s", std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

void FdStream::Shutdown() {
  if (down_.exchange(true)) return;
  shutdown(read_fd_, SHUT_RDWR);
  if (write_fd_ != read_fd_) shutdown(write_fd_, SHUT_RDWR);
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
}

}  // namespace qos::switchsim
