#pragma once

#include <cstdlib>
#include <iostream>
#include <string_view>

// What corvane-access and corvane-code share.
namespace kxcli {

inline constexpr std::string_view kDefaultCaCert = "/etc/corvaneworks/corvane/ssl/certs/ca.pem";
inline constexpr std::string_view kUseCnHelp =
    "Allow TLS server connections by validating server name against CN field of server "
    "certificate instead SAN";
inline constexpr std::string_view kUseCnUnreadable =
    "Cannot read \"--use-cn-verification\" flag value";

// Ends the tool at once with the status, output flushed.
[[noreturn]] inline void Exit(int code) {
  std::cout.flush();
  std::exit(code);
}

}  // namespace kxcli
