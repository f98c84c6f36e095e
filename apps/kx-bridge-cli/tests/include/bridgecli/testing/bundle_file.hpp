#pragma once

// Enrolment bundles for tests: the JSON document of a complete bundle and
// its gzip form.

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include <nlohmann/json.hpp>

namespace bridgecli::testing {

inline std::string Gzip(const std::string& text) {
  z_stream zs{};
  EXPECT_EQ(
      deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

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
