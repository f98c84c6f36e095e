#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "bridgecli/config/config.hpp"
#include "testsupport/temp_dir.hpp"

namespace bridgecli::config::testing {

// A host layout in a temporary directory, with the install root present and
// the service users mapped to the user running the tests.
struct TempHost {
  testsupport::TempDir dir{"bridge-host"};
  Paths paths = DefaultPathsUnder(dir.Path().string());

  TempHost() {
    std::filesystem::create_directories(paths.InstallDir);
    std::filesystem::create_directories(paths.LogRoot);
  }

  static UserLookup Users() {
    return [](const std::string& name) -> common::Result<Owner> {
      if (name != kBridgeUser && name != kAdapterUser) {
        return common::Error("user: unknown user " + name);
      }
      return Owner{::getuid(), ::getgid()};
    };
  }

  [[nodiscard]] FilesystemWriter Writer() const { return FilesystemWriter(paths, Users()); }
};

}  // namespace bridgecli::config::testing
