#pragma once

#include <iosfwd>
#include <string>

#include "core/result.hpp"
#include "kxsdk/runtime.hpp"

// Client of the access-control service's token operation:
// POST <service path>/v1/auth/token.
namespace kxsdk::access {

struct Settings {
  std::string login;
  std::string password;
  std::string lifetime;
  std::string url;
  std::string label;
  std::string cacert;
  bool use_cn_verification = false;
};

// Error details of the operation's refusals (Error::As).
struct LoginBadRequest {
  int code = 400;
  runtime::ErrorRecord payload;
};
struct LoginUnauthorized {
  int code = 401;
  runtime::ErrorRecord payload;
};
struct LoginDefault {
  int code = 0;
  std::string payload;
};

class CorvaneAccess {
 public:
  static CorvaneAccess NewWithConfig(Settings settings) {
    return CorvaneAccess(std::move(settings));
  }

  // The token, or one sentence for the user.
  [[nodiscard]] common::Result<std::string> Login() const;

  // Where request and answer dumps go at debug level (standard error by default).
  void SetDumpStream(std::ostream* out) { dump_ = out; }

 private:
  explicit CorvaneAccess(Settings s) : settings_(std::move(s)) {}
  [[nodiscard]] common::Result<runtime::Runtime> GetClient() const;

  Settings settings_;
  std::ostream* dump_ = nullptr;
};

}  // namespace kxsdk::access
