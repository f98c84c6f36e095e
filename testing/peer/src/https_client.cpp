/*
 * Performs one HTTPS request and turns its outcome into a FetchResult. Fetch maps the options onto
 * a client built for this call, sends the request and gathers the body through a callback. Each
 * failure returns early with error set and status still 0, so callers check ok() first; the body
 * may then already hold what arrived before the failure.
 */
#include "testsupport/https_client.hpp"

#include "core/context.hpp"
#include "platform/http/client.hpp"
#include "platform/http/tls.hpp"

namespace testsupport {

namespace http = platform::http;

std::string FetchResult::Header(std::string_view name) const {
  return http::FindHeader(headers, name).value_or(std::string());
}

FetchResult Fetch(const std::string& url, const FetchOptions& options) {
  FetchResult result;
  http::ClientOptions client_options;
  client_options.timeout = options.timeout;
  client_options.http_version =
      options.http2 ? http::HttpVersion::kHttp2 : http::HttpVersion::kHttp11;
  client_options.tls.system_roots = options.ca_pem.empty();
  client_options.tls.roots = http::ParseCertificates(options.ca_pem);
  if (!options.cert_pem.empty()) {
    auto pair = http::ParseKeyPair(options.cert_pem, options.key_pem);
    if (!pair.ok()) {
      result.error = pair.error().Text();
      return result;
    }
    client_options.tls.client_cert = std::move(pair).value();
    client_options.tls.client_cert_mode = http::ClientCertMode::kAlways;
  }
  auto client = http::Client::New(std::move(client_options));
  if (!client.ok()) {
    result.error = client.error().Text();
    return result;
  }

  http::Request request;
  request.method = options.method;
  request.url = url;
  request.body = options.body;
  for (const auto& line : options.headers) {
    const auto colon = line.find(':');
    std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    // With nothing but blanks, find_first_not_of gives npos and erase empties the value. A line
    // without a colon becomes a header named by the whole line, with an empty value.
    value.erase(0, value.find_first_not_of(" \t"));
    request.headers.push_back({line.substr(0, colon), std::move(value)});
  }
  // Collected here rather than in the response, so that what arrived before a
  // failure is still seen.
  request.on_body = [&result, &options](std::string_view chunk) {
    result.body.append(chunk);
    // The chunk is stored before on_data decides, so the piece that ends the transfer is in the
    // body too.
    return !options.on_data || options.on_data(chunk);
  };

  auto response = client.value().Do(common::Context::Background(), request);
  if (!response.ok()) {
    result.error = response.error().Text();
    return result;
  }
  result.status = response.value().status;
  result.http_version = response.value().version == http::HttpVersion::kHttp2 ? 2 : 11;
  result.headers = std::move(response.value().headers);
  return result;
}

}  // namespace testsupport
