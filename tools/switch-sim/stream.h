// The byte stream a simulated NETCONF session runs over: an SSH channel,
// stdin/stdout under sshd, or a socket pair in tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace qos::switchsim {

class Stream {
 public:
  virtual ~Stream() = default;
  // Blocks until bytes arrive; 0 when the peer ended the stream, an error
  // after Shutdown or a broken connection.
  virtual Result<size_t> Read(char* buf, size_t cap) = 0;
  // Writes all bytes.
  virtual Result<void> Write(std::string_view bytes) = 0;
  // Drops the connection: a blocked Read returns, later calls fail. Safe from
  // any thread; idempotent.
  virtual void Shutdown() = 0;
};

// Reads one descriptor and writes another (the same one for a socket). Does
// not close them; the owner does, after the session ended.
class FdStream : public Stream {
 public:
  FdStream(int read_fd, int write_fd);
  ~FdStream() override;
  Result<size_t> Read(char* buf, size_t cap) override;
  Result<void> Write(std::string_view bytes) override;
  void Shutdown() override;

 private:
  const int read_fd_, write_fd_;
  int wake_[2] = {-1, -1};  // written by Shutdown to end a blocked poll
  std::atomic<bool> down_{false};
};

}  // namespace qos::switchsim
