// Process-wide memory settings for a long-running daemon.
#pragma once

namespace qos {

// Makes freed memory go back to the system instead of staying with the
// process: blocks of 256 KiB and more (replies, report bodies, big tables) are
// mapped on their own and unmapped when freed, and an arena keeps at most
// 1 MiB of free memory at its top. Left alone, glibc raises both limits after
// the first large block is freed, and each thread arena then holds up to
// 64 MiB for good after one burst of large answers. Call once at start-up.
void ReturnFreedMemoryToTheSystem();

// While one lives, memory that the calling thread's malloc arena takes fresh
// from the system comes in huge pages (2 MiB) where it can: for filling many
// blocks under the mapping threshold at once (the thousand lists of a large
// answer), which would otherwise fault in 4 KiB at a time, and be faulted in
// again by the next firing, since freed memory goes back to the system.
// Pages already in use stay as they are, and huge pages go back when freed
// like any other. Does nothing for the main thread's arena (grown by brk,
// where a huge page would rarely fit), nor unless the kernel gives huge
// pages on request ("madvise" in /sys/kernel/mm/transparent_hugepage/enabled:
// "never" gives none, and "always" takes no advice that could be withdrawn).
class ArenaHugePages {
 public:
  ArenaHugePages();
  ~ArenaHugePages();
  ArenaHugePages(const ArenaHugePages&) = delete;
  ArenaHugePages& operator=(const ArenaHugePages&) = delete;

 private:
  void* heap_ = nullptr;  // the arena's heap advised, or nullptr
};

}  // namespace qos
