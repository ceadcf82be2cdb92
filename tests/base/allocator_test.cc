// ArenaHugePages: while one lives, the calling thread's arena heap is
// advised for huge pages; afterwards the advice is withdrawn (so that
// khugepaged does not gather the heap's small blocks into huge pages), the
// main thread's heap is never touched, and what the blocks took goes back to
// the system when they are freed, as without it.
#include "base/allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/proc_status.h"

namespace qos {
namespace {

// Under a sanitizer malloc is the sanitizer's: there is no glibc arena.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kGlibcMalloc = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kGlibcMalloc = false;
#else
constexpr bool kGlibcMalloc = true;
#endif
#else
constexpr bool kGlibcMalloc = true;
#endif

bool HugePagesOnRequest() {
  std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(f, modes);
  return modes.find("[madvise]") != std::string::npos;
}

// The VmFlags of the mapping that holds p ("" when none does).
std::string VmFlagsAt(const void* p) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2) {
      inside = from <= at && at < to;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line.substr(8) + " ";
    }
  }
  return "";
}

bool Has(const std::string& flags, const char* flag) {
  return flags.find(std::string(" ") + flag + " ") != std::string::npos;
}

TEST(ArenaHugePages, AdvisesTheThreadsHeapOnlyWhileItLives) {
  if (!kGlibcMalloc) GTEST_SKIP() << "malloc is the sanitizer's";
  if (!HugePagesOnRequest()) GTEST_SKIP() << "the kernel does not give huge pages on request";
  ReturnFreedMemoryToTheSystem();  // as the agent does
  std::thread([] {
    void* block = std::malloc(64 * 1024);  // from this thread's arena
    ASSERT_NE(block, nullptr);
    EXPECT_FALSE(Has(VmFlagsAt(block), "hg"));
    {
      ArenaHugePages huge;
      EXPECT_TRUE(Has(VmFlagsAt(block), "hg")) << VmFlagsAt(block);
    }
    const std::string after = VmFlagsAt(block);
    EXPECT_FALSE(Has(after, "hg")) << after;
    EXPECT_TRUE(Has(after, "nh")) << after;
    std::free(block);
  }).join();

  void* main_block = std::malloc(64 * 1024);  // the main arena's, grown by brk
  const std::string before = VmFlagsAt(main_block);
  {
    ArenaHugePages huge;
  }
  EXPECT_EQ(VmFlagsAt(main_block), before);
  std::free(main_block);
}

TEST(ArenaHugePages, FreedBlocksGoBackToTheSystem) {
  if (!kGlibcMalloc) GTEST_SKIP() << "malloc is the sanitizer's";
  ReturnFreedMemoryToTheSystem();
  const int64_t before = testing::ProcStatusKb("VmRSS");
  int64_t filled = 0;
  std::thread([&] {
    std::vector<void*> lists;
    {
      ArenaHugePages huge;
      // A thousand lists of 64 KiB, as a large answer's are.
      for (int i = 0; i < 1000; ++i) {
        lists.push_back(std::malloc(64000));
        std::memset(lists.back(), 1, 64000);
      }
    }
    filled = testing::ProcStatusKb("VmRSS");
    for (void* p : lists) std::free(p);
  }).join();
  const int64_t after = testing::ProcStatusKb("VmRSS");
  EXPECT_GE(filled - before, 60000) << "KiB";
  EXPECT_LE(after - before, 8 * 1024) << "KiB";
}

}  // namespace
}  // namespace qos
