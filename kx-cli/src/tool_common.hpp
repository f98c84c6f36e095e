#pragma once

#include <iostream>
#include <string_view>

#include "kxsdk/log.hpp"
#include "platform/cmdline/command.hpp"

// What corvane-access and corvane-code share.
namespace kxcli {

inline constexpr std::string_view kDefaultCaCert = "/etc/corvaneworks/corvane/ssl/certs/ca.pem";
inline constexpr std::string_view kUseCnHelp =
    "Allow TLS server connections by validating server name against CN field of server "
    "certificate instead SAN";
inline constexpr std::string_view kUseCnUnreadable =
    "Cannot read \"--use-cn-verification\" flag value";

// Runs the tool's command tree; the exit status. A command that reported its
// own failure ends with the status it chose (platform::cmdline::ExitWith);
// any other failure is logged and ends with 1.
inline int RunTool(platform::cmdline::Command& root, const platform::cmdline::Args& args) {
  const common::Status st = root.Execute(args);
  int code = 0;
  if (!st) {
    if (const auto* exit = platform::cmdline::ExitStatusOf(st.error())) {
      code = exit->code;
    } else {
      kxsdk::log::Error(st.error().Text());
      code = 1;
    }
  }
  std::cout.flush();
  return code;
}

}  // namespace kxcli
