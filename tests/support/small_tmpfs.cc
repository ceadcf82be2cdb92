#include "support/small_tmpfs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

namespace qos::testing {

namespace fs = std::filesystem;

SmallTmpfs::SmallTmpfs(fs::path path) : path_(std::move(path)) {
  fs::create_directories(path_);
  mounted_ = ::geteuid() == 0 && ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k") == 0;
}

SmallTmpfs::~SmallTmpfs() {
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

void SmallTmpfs::Fill() const {
  int filler = ::open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (filler < 0) return;
  const std::string block(4096, 'x');
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  ::close(filler);
}

void SmallTmpfs::Free() const { fs::remove(path_ / "filler"); }

}  // namespace qos::testing
