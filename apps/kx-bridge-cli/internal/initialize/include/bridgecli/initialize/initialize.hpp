#pragma once

// Turns a host with the bridge package installed into a working bridge:
// both services stopped, the enrolment bundle read, every file written, both
// services started.

#include <iosfwd>
#include <string>

#include "bridgecli/config/config.hpp"
#include "bridgecli/service/service.hpp"
#include "core/context.hpp"
#include "core/result.hpp"

namespace bridgecli::initialize {

// The whole flow on the real host: systemd, the file system, the default
// layout; SIGINT and SIGTERM end a systemd wait.
[[nodiscard]] common::Status Bridge(const std::string& bundle_path, config::InitOptions options);

// The steps themselves; progress lines go to out.
[[nodiscard]] common::Status BridgeWithDeps(const common::Context& ctx,
                                            const std::string& bundle_path,
                                            service::Manager& manager, config::Writer& writer,
                                            const config::InitOptions& options, std::ostream& out,
                                            const pki::System& sys = pki::HostSystem());

}  // namespace bridgecli::initialize
