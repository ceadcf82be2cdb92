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

}  // namespace qos
