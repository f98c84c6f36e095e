#pragma once

#include <cstddef>

namespace common {

// How much freed memory a service's heaps keep for its next requests. A
// request allocates its buffers and frees them all at its end; by default
// glibc then hands the free top of a heap past 128 KiB back to the system
// (madvise, which flushes the TLB of every CPU the process runs on) and takes
// it back page fault by page fault at the next request, and serves every
// buffer from 128 KiB up from a mapping of its own, mapped and unmapped each
// time. With this, up to `keep` bytes stay in each heap and buffers up to
// that size come from the heaps. Call it at the top of main.
inline constexpr std::size_t kKeptFreeMemory = std::size_t{32} << 20;
void KeepFreedMemory(std::size_t keep = kKeptFreeMemory);

}  // namespace common
