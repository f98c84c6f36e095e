/*
 * Gives typed access to one JSON document, addressed by a key, a path of keys or an array index.
 * Reads and writes work in two steps: getValueInJson finds the node, then a getValue or setValue
 * specialization converts it, so a bad path and a wrong kind are reported as different errors.
 * Writes create missing members on the way; reads leave the document alone. Failures are raised as
 * subclasses of data_error.
 */
#pragma once

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "brakel/locale.hpp"

namespace brakel::json_container {

// Member order is kept: it shows in request bodies and printed documents.
using json_value = nlohmann::ordered_json;
using JsonContainerKey = std::string;

enum DataType { Object = 0, Array = 1, String = 2, Int = 3, Bool = 4, Double = 5, Null = 6 };

// Common base, so one handler covers key, type and parse failures.
class data_error : public std::runtime_error {
 public:
  explicit data_error(const std::string& message);
  ~data_error() override;
};

// Raised when a path cannot be followed: a missing member, a step through a value that is not an
// object, or an array index at or past the end.
class data_key_error : public data_error {
 public:
  explicit data_key_error(const std::string& message);
  ~data_key_error() override;
};

// Raised when the node is there but has the wrong kind, and also when an integer does not fit the
// requested type.
class data_type_error : public data_error {
 public:
  explicit data_type_error(const std::string& message);
  ~data_type_error() override;
};

class data_parse_error : public data_error {
 public:
  explicit data_parse_error(const std::string& message);
  ~data_parse_error() override;
};

class JsonContainer {
 public:
  // An empty object, so that a member can be set at once.
  JsonContainer();
  // Parses the text; anything that is not JSON (the empty text included) raises
  // data_parse_error.
  explicit JsonContainer(const std::string& json_text);
  // Wraps the value as it stands, whatever its kind; the text checks of the parsing constructor do
  // not apply.
  static JsonContainer fromValue(json_value value);

  DataType type() const;
  DataType type(const JsonContainerKey& key) const;
  DataType type(const std::vector<JsonContainerKey>& keys) const;
  DataType type(std::size_t index) const;

  bool includes(const JsonContainerKey& key) const;
  bool includes(const std::vector<JsonContainerKey>& keys) const;
  std::vector<std::string> keys() const;
  // Elements of an array or members of an object; 0 for any other value.
  std::size_t size() const;
  // True for an object or array without elements; a plain value is not empty.
  bool empty() const;

  // Invalid UTF-8 in strings is written as U+FFFD, never thrown half-way.
  std::string toString() const;
  std::string toPrettyString(int indent = 4) const;
  std::string toPrettyJson(int indent = 4) const;

  // The reference lives as long as the container and shows its later changes.
  const json_value& value() const { return document_; }

  // A missing key raises data_key_error, as does a root that is not an object; getWithDefault is
  // the form for optional members.
  template <typename T>
  T get(const JsonContainerKey& key) const {
    return getValue<T>(*getValueInJson(std::vector<JsonContainerKey>{key}));
  }

  template <typename T>
  T get(const std::vector<JsonContainerKey>& keys) const {
    return getValue<T>(*getValueInJson(keys));
  }

  // The element at an index of the array the container holds.
  template <typename T>
  T get(std::size_t index) const {
    return getValue<T>(*getValueInJson({}, true, index));
  }

  // The default stands in only for an absent member. One that is present with the wrong kind still
  // raises data_type_error: {"n": null} read as int does not give the default.
  template <typename T>
  T getWithDefault(const JsonContainerKey& key, T default_value) const {
    const json_value* root = getValueInJson();
    if (!isObject(*root)) {
      throw data_type_error(brakel::locale::format("not an object"));
    }
    if (hasKey(*root, key.c_str())) {
      return getValue<T>(*getValueInJson(*root, key.c_str()));
    }
    return default_value;
  }

  // Only the last key may be absent. For {"a": {}} the path a, b gives the default, but x, b
  // raises data_key_error because the parent x is missing; for {"a": 1} the path a, b raises
  // data_type_error.
  template <typename T>
  T getWithDefault(std::vector<JsonContainerKey> keys, T default_value) const {
    // An empty path means the whole document, which exists, so the default plays no part.
    if (keys.empty()) {
      return getValue<T>(*getValueInJson());
    }
    const JsonContainerKey last = keys.back();
    keys.pop_back();
    const json_value* parent = getValueInJson(keys);
    if (!isObject(*parent)) {
      throw data_type_error(brakel::locale::format("not an object"));
    }
    if (hasKey(*parent, last.c_str())) {
      return getValue<T>(*getValueInJson(*parent, last.c_str()));
    }
    return default_value;
  }

  // T is deduced from the argument unless given, so a string literal arrives as const char* and is
  // stored as a string. An existing member is replaced whole, whatever its kind was.
  template <typename T>
  void set(const JsonContainerKey& key, T value) {
    json_value* root = getValueInJson();
    if (!isObject(*root)) {
      throw data_key_error(brakel::locale::format("root is not a valid JSON object"));
    }
    json_value* node = hasKey(*root, key.c_str()) ? getValueInJson(*root, key.c_str())
                                                  : createKeyInJson(key.c_str(), *root);
    setValue<T>(*node, std::move(value));
  }

  // Missing members are created as objects along the path: setting a, b to 1 in {} gives {"a":
  // {"b": 1}}. Since created members are objects, the navigation error can only come before the
  // first creation, and it leaves the document unchanged. An empty path replaces the whole
  // document.
  template <typename T>
  void set(const std::vector<JsonContainerKey>& keys, T value) {
    json_value* node = getValueInJson();
    for (const auto& key : keys) {
      if (!isObject(*node)) {
        throw data_key_error(
            brakel::locale::format("invalid key supplied; cannot navigate the provided path"));
      }
      node = hasKey(*node, key.c_str()) ? getValueInJson(*node, key.c_str())
                                        : createKeyInJson(key.c_str(), *node);
    }
    setValue<T>(*node, std::move(value));
  }

  // Node-level operations under the typed access. A node points into this
  // container's document and is valid until the document changes.
  const json_value* getValueInJson(const std::vector<JsonContainerKey>& keys = {},
                                   bool is_array = false, std::size_t index = 0) const;
  json_value* getValueInJson(const std::vector<JsonContainerKey>& keys = {}, bool is_array = false,
                             std::size_t index = 0);
  const json_value* getValueInJson(const json_value& object, const char* key) const;
  json_value* getValueInJson(json_value& object, const char* key);
  bool isObject(const json_value& node) const;
  bool hasKey(const json_value& object, const char* key) const;
  json_value* createKeyInJson(const char* key, json_value& object);

  // Declared without a body: T must be one of the types specialized below, and another type fails
  // at link time. The same holds for setValue.
  template <typename T>
  T getValue(const json_value& node) const;

  template <typename T>
  void setValue(json_value& node, T value);

 private:
  json_value document_;
};

// Typed reads check kinds and ranges and never narrow silently.
template <>
std::string JsonContainer::getValue<std::string>(const json_value& node) const;
template <>
int JsonContainer::getValue<int>(const json_value& node) const;
template <>
long JsonContainer::getValue<long>(const json_value& node) const;
template <>
unsigned int JsonContainer::getValue<unsigned int>(const json_value& node) const;
template <>
bool JsonContainer::getValue<bool>(const json_value& node) const;
template <>
double JsonContainer::getValue<double>(const json_value& node) const;
template <>
JsonContainer JsonContainer::getValue<JsonContainer>(const json_value& node) const;
template <>
std::vector<JsonContainer> JsonContainer::getValue<std::vector<JsonContainer>>(
    const json_value& node) const;
template <>
std::vector<std::string> JsonContainer::getValue<std::vector<std::string>>(
    const json_value& node) const;

template <>
void JsonContainer::setValue<std::string>(json_value& node, std::string value);
template <>
void JsonContainer::setValue<const char*>(json_value& node, const char* value);
template <>
void JsonContainer::setValue<int>(json_value& node, int value);
template <>
void JsonContainer::setValue<long>(json_value& node, long value);
template <>
void JsonContainer::setValue<double>(json_value& node, double value);
template <>
void JsonContainer::setValue<bool>(json_value& node, bool value);
template <>
void JsonContainer::setValue<JsonContainer>(json_value& node, JsonContainer value);
template <>
void JsonContainer::setValue<std::vector<std::string>>(json_value& node,
                                                       std::vector<std::string> value);
template <>
void JsonContainer::setValue<std::vector<JsonContainer>>(json_value& node,
                                                         std::vector<JsonContainer> value);

}  // namespace brakel::json_container
