#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge/command/forward.hpp"
#include "common/httpclient/httpclient.hpp"
#include "testsupport/https_peer.hpp"
#include "testsupport/spy_logger.hpp"

namespace bridge::command::testing {

// A client that trusts the peer and presents a certificate it accepts.
inline common::httpclient::Client ClientFor(const testsupport::HttpsPeer& peer) {
  return common::httpclient::New(peer.ClientTls(),
                                 {common::httpclient::WithTimeout(std::chrono::seconds(5))})
      .value();
}

// Delays of the retry table, short enough for tests.
inline const RetryDelays kFast = {
    std::chrono::milliseconds(1),  std::chrono::milliseconds(5),  std::chrono::milliseconds(10),
    std::chrono::milliseconds(20), std::chrono::milliseconds(30), std::chrono::milliseconds(30),
    std::chrono::milliseconds(30), std::chrono::milliseconds(30), std::chrono::milliseconds(30)};

// The spy logger, with entries read back as one JSON object each: the
// fields, plus "error" for an entry that carries one.
struct CapturedLog {
  std::shared_ptr<testsupport::SpyLogger> log = std::make_shared<testsupport::SpyLogger>();

  [[nodiscard]] std::vector<nlohmann::ordered_json> With(std::string_view message) const {
    std::vector<nlohmann::ordered_json> found;
    for (const auto& e : log->Entries()) {
      if (e.message != message) continue;
      auto j = e.fields;
      if (e.error) j["error"] = e.error->Text();
      found.push_back(std::move(j));
    }
    return found;
  }
  [[nodiscard]] bool Has(std::string_view message) const { return log->Count(message) > 0; }
};

inline std::chrono::system_clock::time_point In(std::chrono::milliseconds d) {
  return std::chrono::system_clock::now() + d;
}

}  // namespace bridge::command::testing
