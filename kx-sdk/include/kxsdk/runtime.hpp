#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "kxsdk/json.hpp"
#include "kxsdk/transport.hpp"
#include "platform/http/url.hpp"

// The small API runtime under the generated-style service clients: builds a
// request from an operation, sends it, dumps it at debug level with secrets
// masked, and picks the decoder of the answer by its media type.
namespace kxsdk::runtime {

struct Runtime {
  std::string scheme;
  std::string host;       // host and port as written in the service URL
  std::string base_path;  // the URL's path followed by "/v1"
  std::shared_ptr<tls::Transport> transport;
  bool debug = false;            // dump requests and answers
  std::ostream* dump = nullptr;  // standard error when unset
  // Members of request and answer bodies, and headers, shown as "********".
  std::vector<std::string> masked_members;
  std::vector<std::string> masked_headers;
};

// A checked service URL turned into a runtime (scheme, host, base path).
[[nodiscard]] Runtime FromUrl(const platform::http::Url& url,
                              std::shared_ptr<tls::Transport> transport);

struct Operation {
  std::string method;
  std::string path;  // joined under the base path
  std::string accept;
  std::string content_type;  // empty: no body
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Answer {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

[[nodiscard]] common::Result<Answer> Submit(const Runtime& rt, const Operation& op);

enum class Consumer { kJson, kYaml, kXml, kText, kCsv, kBytes };

// By the answer's media type (none: JSON). Errors: "parse content type: %s",
// "no consumer: %q".
[[nodiscard]] common::Result<Consumer> ChooseConsumer(const Answer& answer);

// The body decoded as JSON for a record target; an empty body gives null.
[[nodiscard]] common::Result<json::Value> DecodeRecord(Consumer consumer, const Answer& answer,
                                                       std::string_view record);
// The body as text for a text target: raw for text-like media types, a JSON
// string's content for JSON.
[[nodiscard]] common::Result<std::string> DecodeText(Consumer consumer, const Answer& answer);

// The service's error record.
struct ErrorRecord {
  std::optional<json::Value> details;
  std::string kind;
  std::string msg;

  // &{Details:<v> Kind:<k> Msg:<m>}
  [[nodiscard]] std::string Render() const;
  [[nodiscard]] json::Value ToJson() const;
};
[[nodiscard]] common::Result<ErrorRecord> ToErrorRecord(const json::Value& value);

// Decoding helpers for typed record members. TypeError names the member
// ("field Record.key: expected a string, found a number"); `want` and `found`
// are words (common/wrong_kind.hpp).
[[nodiscard]] common::Error TypeError(std::string_view field, std::string_view want,
                                      std::string_view found);
[[nodiscard]] common::Result<std::string> StringMember(const json::Value& obj,
                                                       std::string_view record,
                                                       std::string_view key);
// A member found by key, exactly or else without regard to case.
[[nodiscard]] const json::Value* Member(const json::Value& obj, std::string_view key);

// The error of an answer in the 2xx range that the operation did not expect.
[[nodiscard]] common::Error UnexpectedSuccess(int status, const std::string& default_text);

inline constexpr std::string_view kUnexpectedSuccess =
    "unexpected success response: content available as default response in error";

}  // namespace kxsdk::runtime
