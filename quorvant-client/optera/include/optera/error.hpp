#pragma once

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace Optera {

// Base of the parser's errors; callers report any of them by its text.
class optera_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A flag value was refused, by a flag callback or by a tool's own check.
class flag_validation_error : public optera_error {
 public:
  using optera_error::optera_error;
};

// A flag name is known in neither the current nor the global context.
class undefined_flag_error : public optera_error {
 public:
  using optera_error::optera_error;
};

// An action's positional arguments were refused.
class action_validation_error : public optera_error {
 public:
  using optera_error::optera_error;
};

namespace detail {

[[noreturn]] inline void checkFailed(const char* expression, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: Optera check failed: %s\n", file, line, expression);
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail
}  // namespace Optera

// Programming errors in a grammar stop the process in every build, NDEBUG or not.
#define OPTERA_CHECK(expression)       \
  ((expression) ? static_cast<void>(0) \
                : ::Optera::detail::checkFailed(#expression, __FILE__, __LINE__))
