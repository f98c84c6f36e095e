#pragma once

#include <cstdint>

namespace testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago, outside the ephemeral
// range, for programs that must be told their port before they start.
[[nodiscard]] std::uint16_t FreeLoopbackPort();

}  // namespace testsupport
