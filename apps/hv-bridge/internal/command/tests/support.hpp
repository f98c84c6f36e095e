#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge/command/forward.hpp"
#include "common/httpclient/httpclient.hpp"
#include "common/logger/logger.hpp"
#include "testsupport/https_peer.hpp"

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

// A logger whose entries a test reads back.
struct CapturedLog {
  std::shared_ptr<common::logger::MemoryWriter> out =
      std::make_shared<common::logger::MemoryWriter>();
  std::shared_ptr<common::logger::Logger> log =
      common::logger::NewLoggerTo("trace", "hv-bridge", out);

  [[nodiscard]] std::vector<nlohmann::json> With(std::string_view message) const {
    std::vector<nlohmann::json> found;
    for (const auto& line : out->Lines()) {
      auto entry = nlohmann::json::parse(line);
      if (entry.value("message", "") == message) found.push_back(entry);
    }
    return found;
  }
  [[nodiscard]] bool Has(std::string_view message) const { return !With(message).empty(); }
};

inline std::chrono::system_clock::time_point In(std::chrono::milliseconds d) {
  return std::chrono::system_clock::now() + d;
}

}  // namespace bridge::command::testing
