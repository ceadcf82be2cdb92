// A small tmpfs for tests of a full file system: mounting one needs root, so
// a test skips when Mounted() says it is not there.
#pragma once

#include <filesystem>

namespace qos::testing {

// A 64 KiB tmpfs at path for the object's lifetime, when the process may
// mount one (root); Mounted() says whether it is there.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::filesystem::path path);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool Mounted() const { return mounted_; }
  // Takes every block that is left, in the file "filler".
  void Fill() const;
  void Free() const;

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
};

}  // namespace qos::testing
