#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// The bytes as one gzip stream (what an enrolment bundle file holds); throws
// std::runtime_error when zlib fails.
[[nodiscard]] std::string Gzip(std::string_view bytes);

}  // namespace testsupport
