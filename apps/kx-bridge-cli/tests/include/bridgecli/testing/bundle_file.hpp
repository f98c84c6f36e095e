#pragma once

// Enrolment bundles for tests: the JSON document of a complete bundle and
// its gzip form.

#include <string>

#include <nlohmann/json.hpp>

#include "testsupport/gzip.hpp"

namespace bridgecli::testing {

using testsupport::Gzip;

inline nlohmann::json CompleteBundle(
    const std::string& cloud_certs = "-----BEGIN CERTIFICATE-----\n") {
  return nlohmann::json{{"client-id", "client-1"},
                        {"bridge-id", "bridge-1"},
                        {"kx-id", "kx-1"},
                        {"registration-token", "tok"},
                        {"kx-url", "https://kx.example.com:8140"},
                        {"cloud-certs", cloud_certs},
                        {"urls",
                         {{"registration_url", "https://cloud/register"},
                          {"sse_url", "https://cloud/sse"},
                          {"response_url", "https://cloud/submit"}}},
                        {"headers", {{"X-Tenant", "t1"}}}};
}

}  // namespace bridgecli::testing
