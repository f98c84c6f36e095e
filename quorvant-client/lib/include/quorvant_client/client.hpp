#pragma once

#include <chrono>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "brakel/curl.hpp"
#include "brakel/json_container.hpp"

namespace DeployerClient {

class client_error : public std::runtime_error {
 public:
  explicit client_error(const std::string& message);
  ~client_error() override;
  // The message as a JSON string.
  virtual brakel::json_container::JsonContainer to_json() const;
};

class connection_error : public client_error {
 public:
  using client_error::client_error;
  ~connection_error() override;
  static connection_error create(const std::string& message, const std::string& url);
};

class unexpected_response : public client_error {
 public:
  using client_error::client_error;
  ~unexpected_response() override;
  static unexpected_response create(const std::string& url, int status, const std::string& body);
};

// An error document of the service ("kind", "msg").
class kx_error : public client_error {
 public:
  kx_error(const std::string& message, brakel::json_container::JsonContainer document);
  ~kx_error() override;
  // Raises the JSON container's key error when "kind" or "msg" is missing.
  static kx_error create(const brakel::json_container::JsonContainer& document);
  brakel::json_container::JsonContainer to_json() const override;

 private:
  brakel::json_container::JsonContainer document_;
};

// The orchestration service over HTTPS, JSON in and JSON out.
class client {
 public:
  client(const std::string& service_url, const std::string& cacert, const std::string& token_file);

  std::string build_url(const std::string& path) const;
  static std::string user_agent();
  brakel::curl::request make_request(const std::string& url) const;

  brakel::curl::response get(const std::string& url);
  brakel::curl::response post(const std::string& url,
                              const brakel::json_container::JsonContainer& body);
  brakel::json_container::JsonContainer get_json(const std::string& url);
  brakel::json_container::JsonContainer post_json(
      const std::string& url, const brakel::json_container::JsonContainer& body);
  brakel::json_container::JsonContainer process_response(const std::string& url,
                                                         const brakel::curl::response& response);

  // Once a stop of the token is requested (see InterruptWatch), the transfer in
  // progress and every later one fail as a connection_error.
  void set_stop_token(std::stop_token token);
  void set_connect_timeout(std::chrono::milliseconds timeout);

  const std::string& accept_language() const { return accept_language_; }

 private:
  brakel::curl::client transport_;
  std::string base_url_;
  std::string token_;
  std::string accept_language_;
};

}  // namespace DeployerClient
