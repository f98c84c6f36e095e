#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace common::protocol {

// A JSON value kept as the bytes its producer wrote: checked to be JSON, never
// decoded and encoded again, so numbers, member order and spacing survive.
class RawJSON {
 public:
  RawJSON() = default;  // no value; written as null

  // Fails unless text is one complete JSON value.
  [[nodiscard]] static Result<RawJSON> From(std::string text);
  // Text written only from values cut from checked documents and from
  // strings written by AppendJSONString: JSON by construction, so not
  // checked again. It must nest no deeper than kMaxJsonDepth.
  [[nodiscard]] static RawJSON Assembled(std::string text) { return {std::move(text), Checked{}}; }

  [[nodiscard]] bool Empty() const { return bytes_.empty(); }
  [[nodiscard]] const std::string& Bytes() const { return bytes_; }
  // The bytes, or "null" when there is no value.
  [[nodiscard]] std::string_view Text() const;

  friend bool operator==(const RawJSON&, const RawJSON&) = default;

 private:
  // Values cut from a document that was checked as a whole are JSON already.
  friend class JSONObject;
  friend Result<std::vector<RawJSON>> ArrayElements(std::string_view body, std::string_view what);
  struct Checked {};
  RawJSON(std::string bytes, Checked) : bytes_(std::move(bytes)) {}

  std::string bytes_;
};

// Body of the bridge's POST to an adapter's event endpoint.
struct AdapterRequest {
  std::string ID;
  std::string NotAfter;
  std::string Operation;  // left out when empty
  RawJSON Data;
};

// Body of a POST to the cloud's submission URL.
struct CloudResponse {
  std::string ID;
  std::string Type;
  std::string Operation;  // left out when empty
  bool Complete = false;
  bool Success = false;
  RawJSON Data;
};

// Body of an adapter's POST to the bridge's submit endpoint.
struct AdapterResponse {
  std::string ID;
  std::string Type;
  std::string Operation;
  bool Complete = false;
  bool Success = false;
  RawJSON Data;

  // The same six fields; the data bytes are passed on as they are.
  [[nodiscard]] CloudResponse ToCloudResponse() const;
};

struct ErrorInfo {
  std::string Type;
  std::string Message;
};

// The data of a failed response: {"error":{"type":...,"message":...}}.
struct ErrorData {
  ErrorInfo Error;
};

// Key order as on the wire; `operation` left out when empty; no data as null.
[[nodiscard]] std::string Marshal(const AdapterRequest& r);
[[nodiscard]] std::string Marshal(const AdapterResponse& r);
[[nodiscard]] std::string Marshal(const CloudResponse& r);
[[nodiscard]] std::string Marshal(const ErrorData& d);
// The ErrorData of a kind and a message as a data value.
[[nodiscard]] RawJSON ErrorDataJSON(std::string_view kind, std::string_view message);

// Keys match regardless of case, an exact match taking precedence; unknown
// keys are ignored; absent keys leave fields empty or false.
[[nodiscard]] Result<AdapterRequest> UnmarshalAdapterRequest(std::string_view body);
[[nodiscard]] Result<AdapterResponse> UnmarshalAdapterResponse(std::string_view body);
[[nodiscard]] Result<CloudResponse> UnmarshalCloudResponse(std::string_view body);
[[nodiscard]] Result<ErrorData> UnmarshalErrorData(std::string_view body);

}  // namespace common::protocol
