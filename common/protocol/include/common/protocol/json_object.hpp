#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol/protocol.hpp"
#include "core/json_string.hpp"
#include "core/result.hpp"

namespace common::protocol {

// Reads the members of a JSON object as the wire records do: keys match
// regardless of case, an exact match taking precedence, and each value is
// kept as the bytes that were written. The object refers into the text it
// was parsed from, which must outlive it.
class JSONObject {
 public:
  struct Member {
    std::string key;
    std::string_view value;
  };

  // A JSON null reads as an object without members. `record` names the
  // target in errors ("Envelope: expected an object, found an array").
  [[nodiscard]] static Result<JSONObject> Parse(std::string_view body, std::string_view record);
  // The same for a value that is JSON already; it must outlive the object.
  [[nodiscard]] static Result<JSONObject> Parse(const RawJSON& value, std::string_view record);
  // The elements of a JSON array (null gives none), each read as Parse reads
  // an object, without copying them: they refer into body. `what` names the
  // array in errors, as ArrayElements does.
  [[nodiscard]] static Result<std::vector<JSONObject>> ParseArray(std::string_view body,
                                                                  std::string_view what,
                                                                  std::string_view record);

  // The last exactly named member, else the last one matching regardless of case.
  [[nodiscard]] std::optional<std::string_view> Find(std::string_view key) const;
  [[nodiscard]] const std::vector<Member>& Members() const { return members_; }

  // Field readers: an absent or null member leaves `out` as it is; a value of
  // another JSON type is an error naming the field ("field Envelope.id:
  // expected a string, found a number").
  [[nodiscard]] std::optional<Error> Text(std::string_view key, std::string& out) const;
  [[nodiscard]] std::optional<Error> Bool(std::string_view key, bool& out) const;
  void Raw(std::string_view key, RawJSON& out) const;

 private:
  explicit JSONObject(std::string_view record) : record_(record) {}
  // Reads the members of a checked document; an error when it is no object.
  [[nodiscard]] std::optional<Error> Scan(std::string_view body);
  [[nodiscard]] Error Mismatch(std::string_view key, std::string_view value,
                               std::string_view want) const;

  std::string record_;
  std::vector<Member> members_;
};

// Receives the members of the objects of an array, in order, as they are read.
class ObjectMembers {
 public:
  virtual ~ObjectMembers() = default;
  // A member: its key as written (quotes and escapes included) and its value.
  virtual void Member(std::string_view key, std::string_view value) = 0;
  // The end of an element (null elements included).
  virtual void End() = 0;
};

// Reads a JSON array of objects with the checks and errors of
// JSONObject::ParseArray, but hands each member on instead of keeping it:
// nothing is copied, the views refer into body.
[[nodiscard]] std::optional<Error> ReadArrayOfObjects(std::string_view body, std::string_view what,
                                                      std::string_view record, ObjectMembers& out);

// The elements of a JSON array, each as the bytes that were written; null
// gives none. `what` names the target in errors.
[[nodiscard]] Result<std::vector<RawJSON>> ArrayElements(std::string_view body,
                                                         std::string_view what);

// The JSON kind of a value as written: object, array, string, bool, null or number.
[[nodiscard]] std::string_view JSONKind(std::string_view value);

// Appends text as a JSON string; bytes that are not UTF-8 become U+FFFD.
using ::common::AppendJSONString;
[[nodiscard]] std::string JSONString(std::string_view text);
// The text of a JSON string as written (quotes included) in a checked
// document.
[[nodiscard]] std::string DecodeJSONString(std::string_view quoted);

}  // namespace common::protocol
