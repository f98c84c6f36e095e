/*
 * Sets glibc's trim and mmap thresholds to the same number of bytes.
 */
#include "core/allocator.hpp"

#include <malloc.h>

namespace common {

void KeepFreedMemory(std::size_t keep) {
  const int bytes = static_cast<int>(keep);
  mallopt(M_TRIM_THRESHOLD, bytes);
  mallopt(M_MMAP_THRESHOLD, bytes);
}

}  // namespace common
