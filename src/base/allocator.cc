#include "base/allocator.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace qos {

void ReturnFreedMemoryToTheSystem() {
  // Setting either value explicitly also stops glibc adjusting them.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

namespace {

// glibc reserves each heap of a thread arena as one mapping of this size,
// aligned to it, and makes it writable as the arena grows (HEAP_MAX_SIZE).
constexpr uintptr_t kHeapReserve = uintptr_t{64} << 20;

bool HugePagesOnRequest() {
  static const bool kOnRequest = [] {
    std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(f, modes);
    return modes.find("[madvise]") != std::string::npos;
  }();
  return kOnRequest;
}

// Whether [base, base + kHeapReserve) is all anonymous private memory, as a
// thread arena's heap is: what /proc/self/maps shows of it.
bool IsThreadHeap(uintptr_t base) {
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return false;
  const uintptr_t end = base + kHeapReserve;
  uintptr_t covered = base;
  char line[512];
  bool ok = true;
  while (ok && covered < end && std::fgets(line, sizeof line, maps)) {
    unsigned long from = 0, to = 0, inode = 0;
    char perms[8] = {};
    int name_at = 0;
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %lu %n", &from, &to, perms, &inode, &name_at) < 4)
      continue;
    if (to <= covered) continue;
    const bool anonymous = inode == 0 && (line[name_at] == '\n' || line[name_at] == '\0');
    const bool heap_like = std::strcmp(perms, "rw-p") == 0 || std::strcmp(perms, "---p") == 0;
    ok = from <= covered && anonymous && heap_like;
    covered = to;
  }
  std::fclose(maps);
  return ok && covered >= end;
}

}  // namespace

ArenaHugePages::ArenaHugePages() {
  if (!HugePagesOnRequest()) return;
  // A block above the per-thread cache's sizes and under the mapping
  // threshold comes from this thread's arena, most likely from the top of
  // the heap it grows.
  char* probe = static_cast<char*>(std::malloc(size_t{64} << 10));
  if (!probe) return;
  const uintptr_t offset = reinterpret_cast<uintptr_t>(probe) & (kHeapReserve - 1);
  char* heap = probe - offset;
  std::free(probe);
  if (!IsThreadHeap(reinterpret_cast<uintptr_t>(heap))) return;
  // Withdrawn at the end whatever this says: a part it may have advised
  // must not keep the advice.
  (void)madvise(heap, kHeapReserve, MADV_HUGEPAGE);
  heap_ = heap;
}

ArenaHugePages::~ArenaHugePages() {
  // Pages taken meanwhile stay huge; later ones are not, nor are those
  // khugepaged would otherwise gather from the arena's small blocks.
  if (heap_) (void)madvise(heap_, kHeapReserve, MADV_NOHUGEPAGE);
}

}  // namespace qos
