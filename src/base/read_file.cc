/*
 * Reads a file through one descriptor in chunks of at most 8192 bytes until read returns 0.
 */
#include "base/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strf.h"

namespace qos {

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error(Strf("open %s: %s", path, std::strerror(errno))));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal broke in before any data arrived, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(Error(Strf("read %s: %s", path, std::strerror(err))));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace qos
