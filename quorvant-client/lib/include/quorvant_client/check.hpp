#pragma once

#include <cstdio>
#include <cstdlib>

namespace DeployerClient::detail {

[[noreturn]] inline void checkFailed(const char* expression, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, expression);
  std::fflush(stderr);
  std::abort();
}

}  // namespace DeployerClient::detail

// A broken precondition is a programming error: stop in every build, NDEBUG or not.
#define QUORVANT_CHECK(expression)     \
  ((expression) ? static_cast<void>(0) \
                : ::DeployerClient::detail::checkFailed(#expression, __FILE__, __LINE__))
