#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

// What a fuzz target asserts: a failed property aborts, so both libFuzzer and
// the replay driver report the input that broke it.
#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (false)

// A place the input must never reach.
#define FUZZ_FAIL(why)                                                             \
  do {                                                                             \
    std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, why); \
    std::abort();                                                                  \
  } while (false)

namespace fuzz {

inline std::string_view AsText(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz
