#include "base/allocator.h"

#include <malloc.h>

namespace qos {

void ReturnFreedMemoryToTheSystem() {
  // Setting either value explicitly also stops glibc adjusting them.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

}  // namespace qos
