#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "kxsdk/runtime.hpp"

// Client of the Deployra code-deployment service: POST .../v1/deploys and
// GET .../v1/status, authenticated by the X-Authentication header.
namespace kxsdk::code {

struct Settings {
  std::string cacert;
  std::string service_url;
  std::string token;
  bool use_cn_verification = false;
};

struct DeployArgs {
  bool dry_run = false;
  bool all_environments = false;
  bool wait = false;
  std::vector<std::string> environments;
};

// Error details of answers other than 200 (Error::As).
struct DeployDefault {
  int code = 0;
  runtime::ErrorRecord payload;
};
struct GetStatusDefault {
  int code = 0;
  runtime::ErrorRecord payload;
};

// The request body of a deploy: zero members left out.
[[nodiscard]] json::Value DeployBody(const DeployArgs& args);

class CorvaneCode {
 public:
  static CorvaneCode NewWithConfig(Settings settings) { return CorvaneCode(std::move(settings)); }

  // The answer's entries indented, or the error to show.
  [[nodiscard]] common::Result<std::string> DeployWithErrorDetails(const DeployArgs& args) const;
  // The service's status answer indented, or the error to show.
  [[nodiscard]] common::Result<std::string> GetStatusWithErrorDetails() const;

  void SetDumpStream(std::ostream* out) { dump_ = out; }

 private:
  explicit CorvaneCode(Settings s) : settings_(std::move(s)) {}
  [[nodiscard]] common::Result<runtime::Runtime> GetClient() const;
  using DefaultErrorFn = std::function<common::Error(const runtime::ErrorRecord&, int status)>;
  // Sends the operation with the token and picks the answer's decoder; an
  // answer other than 200 becomes on_default's error.
  [[nodiscard]] common::Result<std::pair<runtime::Answer, runtime::Consumer>> Send(
      runtime::Operation op, const DefaultErrorFn& on_default) const;

  Settings settings_;
  std::ostream* dump_ = nullptr;
};

}  // namespace kxsdk::code
