#pragma once

// The adapter's client of the inventory database: query texts to its query
// API and its status document, over the services' one HTTP client core.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/httpclient/httpclient.hpp"
#include "common/logger/logger.hpp"
#include "core/context.hpp"
#include "core/result.hpp"

namespace adapter::corvanedb {

// What the capabilities see of the database.
class Client {
 public:
  virtual ~Client() = default;

  // The base URL without a trailing slash.
  [[nodiscard]] virtual std::string BaseURL() const = 0;
  // GET base URL + path; the raw body of a 200 answer.
  [[nodiscard]] virtual common::Result<std::string> GetStatus(const common::Context& ctx,
                                                              std::string_view path) const = 0;
  // POST base URL + path. An object query goes out as the body unchanged;
  // any other value (a query text) as {"query": value}. The token is sent as
  // X-Authentication when not empty. The raw body of a 200 answer.
  [[nodiscard]] virtual common::Result<std::string> Query(const common::Context& ctx,
                                                          std::string_view path,
                                                          const nlohmann::ordered_json& query,
                                                          std::string_view token) const = 0;
};

class HTTPClient;
using Option = std::function<void(HTTPClient&)>;

// Replaces the HTTP client (the platform client of the service).
[[nodiscard]] Option WithHTTPClient(common::httpclient::Client client);
// Sets the logger; without one nothing is logged.
[[nodiscard]] Option WithLogger(std::shared_ptr<common::logger::Interface> log);

class HTTPClient final : public Client {
 public:
  [[nodiscard]] std::string BaseURL() const override { return base_url_; }
  [[nodiscard]] common::Result<std::string> GetStatus(const common::Context& ctx,
                                                      std::string_view path) const override;
  [[nodiscard]] common::Result<std::string> Query(const common::Context& ctx, std::string_view path,
                                                  const nlohmann::ordered_json& query,
                                                  std::string_view token) const override;

 private:
  friend std::shared_ptr<HTTPClient> NewHTTPClient(std::string_view, const std::vector<Option>&);
  friend Option WithHTTPClient(common::httpclient::Client);
  friend Option WithLogger(std::shared_ptr<common::logger::Interface>);
  HTTPClient() = default;

  // The HTTP client, or why the default one could not be made.
  [[nodiscard]] common::Result<common::httpclient::Client> Http() const;

  std::string base_url_;
  std::optional<common::httpclient::Client> http_;
  std::optional<common::Error> http_error_;
  std::shared_ptr<common::logger::Interface> log_;
};

// A client of the database at baseURL (one trailing "/" removed). Its HTTP
// client trusts the system's roots and gives up after 30 seconds unless an
// option replaces it.
[[nodiscard]] std::shared_ptr<HTTPClient> NewHTTPClient(std::string_view baseURL,
                                                        const std::vector<Option>& options = {});

}  // namespace adapter::corvanedb
