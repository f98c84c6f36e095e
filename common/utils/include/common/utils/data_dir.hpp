#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace common::utils {

// The file a deregistration leaves in a service's data directory.
inline constexpr std::string_view kDeregisterMarkerName = ".deregistered";

[[nodiscard]] std::string DeregisterMarkerPath(const std::string& data_dir);

// Removes a service's data directory with everything below it. Symbolic links
// inside are removed as links, never followed. A directory that does not
// exist counts as removed. "/" and relative paths are refused, so a damaged
// setting cannot wipe the host or whatever the working directory is.
[[nodiscard]] Status RemoveDataDir(const std::string& data_dir);

// Writes the deregistration marker: the local time `now` as RFC 3339 without
// fraction and without a line end, in a file of mode 0600. The directory is
// created with `dir_mode` (and missing parents) when it does not exist; that
// step's failure shows as the failure to write the file. Refuses the same
// directories as RemoveDataDir and never follows a link at the marker's path.
[[nodiscard]] Status WriteDeregisterMarker(const std::string& data_dir, mode_t dir_mode,
                                           std::chrono::system_clock::time_point now);

}  // namespace common::utils
