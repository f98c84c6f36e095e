/*
 * Parses, navigates, converts and prints JSON documents. Path and index access goes through
 * getValueInJson, which walks from the root to a node; the getValue specializations then check the
 * node's kind or copy it as it is, and the setValue ones replace it whole. Text enters through the
 * parsing constructor, which turns some input away before the parser sees it and reports the
 * parser's own failures as data_parse_error.
 */
#include "brakel/json_container.hpp"

#include "core/json_depth.hpp"

namespace brakel::json_container {
namespace {

[[noreturn]] void throw_navigation_error() {
  throw data_key_error(
      brakel::locale::format("invalid key supplied; cannot navigate the provided path"));
}

// nlohmann prefixes its messages with an exception id that means nothing to a user.
std::string without_exception_id(const std::string& message) {
  if (!message.empty() && message.front() == '[') {
    if (auto end = message.find("] "); end != std::string::npos) {
      return message.substr(end + 2);
    }
  }
  return message;
}

DataType type_of(const json_value& value) {
  switch (value.type()) {
    case json_value::value_t::object:
      return Object;
    case json_value::value_t::array:
      return Array;
    case json_value::value_t::string:
      return String;
    // The parser keeps non-negative integers as unsigned and negative ones as signed; callers see
    // both as Int.
    case json_value::value_t::number_integer:
    case json_value::value_t::number_unsigned:
      return Int;
    case json_value::value_t::boolean:
      return Bool;
    case json_value::value_t::number_float:
      return Double;
    // Takes null, and also nlohmann's binary kind, which JSON text cannot produce.
    default:
      return Null;
  }
}

std::string dump(const json_value& value, int indent) {
  return value.dump(indent, ' ', false, json_value::error_handler_t::replace);
}

template <typename Integer>
Integer checked_integer(const json_value& node) {
  // Unsigned comes first because is_number_integer() is true for unsigned values too; read as
  // signed, a value above the signed 64-bit maximum would turn negative.
  if (node.is_number_unsigned()) {
    auto value = node.get<json_value::number_unsigned_t>();
    // For int, 4294967295 is above 2147483647 and falls through to the range error at the end; for
    // unsigned int it equals the maximum and is returned.
    if (value <= static_cast<json_value::number_unsigned_t>(std::numeric_limits<Integer>::max())) {
      return static_cast<Integer>(value);
    }
  } else if (node.is_number_integer()) {
    auto value = node.get<json_value::number_integer_t>();
    // in_range compares by mathematical value: -1 requested as unsigned int is refused, where a
    // plain cast would give 4294967295.
    if (std::in_range<Integer>(value)) {
      return static_cast<Integer>(value);
    }
  } else {
    // Floating-point numbers land here even when they are whole, so 3.0 is not accepted as 3.
    throw data_type_error(brakel::locale::format("not an integer"));
  }
  throw data_type_error(brakel::locale::format("integer value out of range"));
}

}  // namespace

data_error::data_error(const std::string& message) : std::runtime_error(message) {}
data_error::~data_error() = default;
data_key_error::data_key_error(const std::string& message) : data_error(message) {}
data_key_error::~data_key_error() = default;
data_type_error::data_type_error(const std::string& message) : data_error(message) {}
data_type_error::~data_type_error() = default;
data_parse_error::data_parse_error(const std::string& message) : data_error(message) {}
data_parse_error::~data_parse_error() = default;

JsonContainer::JsonContainer() : document_(json_value::object()) {}

JsonContainer::JsonContainer(const std::string& json_text) {
  // These checks work on the raw text before a document is built, each with its own message.
  // Nesting is tested first, so the parser is never started on text that is too deep.
  if (common::JsonNestsDeeperThan(json_text)) {
    throw data_parse_error(std::string(common::kJsonTooDeep));
  }
  if (common::JsonHoldsNul(json_text)) throw data_parse_error(std::string(common::kJsonNulByte));
  if (common::JsonStartsWithBom(json_text)) {
    throw data_parse_error(std::string(common::kJsonByteOrderMark));
  }
  try {
    document_ = json_value::parse(json_text);
  } catch (const json_value::exception& e) {
    throw data_parse_error(without_exception_id(e.what()));
  }
}

JsonContainer JsonContainer::fromValue(json_value value) {
  JsonContainer container;
  // Replaces the empty object the default constructor made; a plain value or null is accepted as
  // the root.
  container.document_ = std::move(value);
  return container;
}

DataType JsonContainer::type() const { return type_of(document_); }

DataType JsonContainer::type(const JsonContainerKey& key) const {
  return type_of(*getValueInJson(std::vector<JsonContainerKey>{key}));
}

DataType JsonContainer::type(const std::vector<JsonContainerKey>& keys) const {
  return type_of(*getValueInJson(keys));
}

DataType JsonContainer::type(std::size_t index) const {
  // The empty path selects the root, so the index applies to the document itself.
  return type_of(*getValueInJson({}, true, index));
}

bool JsonContainer::includes(const JsonContainerKey& key) const {
  return document_.is_object() && document_.contains(key);
}

// Answers false where getValueInJson would throw, for a missing member as for a step through a
// value that is not an object. An empty path gives true, and a member whose value is null counts
// as present.
bool JsonContainer::includes(const std::vector<JsonContainerKey>& keys) const {
  const json_value* node = &document_;
  for (const auto& key : keys) {
    if (!node->is_object()) {
      return false;
    }
    auto found = node->find(key);
    if (found == node->end()) {
      return false;
    }
    node = &*found;
  }
  return true;
}

std::vector<std::string> JsonContainer::keys() const {
  std::vector<std::string> names;
  // A document of another kind gives an empty list, not an error.
  if (document_.is_object()) {
    for (const auto& item : document_.items()) {
      names.push_back(item.key());
    }
  }
  return names;
}

std::size_t JsonContainer::size() const {
  // nlohmann counts a string or number as size 1, so the kind is checked first.
  return document_.is_array() || document_.is_object() ? document_.size() : 0;
}

bool JsonContainer::empty() const {
  // nlohmann calls null empty; the kind check keeps a null document from counting as such here.
  return (document_.is_array() || document_.is_object()) && document_.empty();
}

std::string JsonContainer::toString() const { return dump(document_, -1); }

std::string JsonContainer::toPrettyString(int indent) const {
  // A negative indent would make nlohmann print everything on one line, so it is raised to 0,
  // which still breaks lines.
  return dump(document_, indent < 0 ? 0 : indent);
}

std::string JsonContainer::toPrettyJson(int indent) const { return toPrettyString(indent); }

// Follows the keys from the root, one object member per key, and returns the root itself for an
// empty path. The index is looked at only when is_array is true, and then applies to the node the
// keys led to.
const json_value* JsonContainer::getValueInJson(const std::vector<JsonContainerKey>& keys,
                                                bool is_array, std::size_t index) const {
  const json_value* node = &document_;
  for (const auto& key : keys) {
    if (!node->is_object()) {
      throw_navigation_error();
    }
    auto found = node->find(key);
    if (found == node->end()) {
      throw_navigation_error();
    }
    node = &*found;
  }
  if (is_array) {
    if (!node->is_array()) {
      throw data_type_error(brakel::locale::format("not an array"));
    }
    // Valid indexes run from 0 to size() - 1, so index 0 already fails on an empty array. The
    // check is needed because the const operator[] below does no bounds check of its own.
    if (index >= node->size()) {
      throw data_key_error(brakel::locale::format("array index out of bounds"));
    }
    node = &(*node)[index];
  }
  return node;
}

json_value* JsonContainer::getValueInJson(const std::vector<JsonContainerKey>& keys, bool is_array,
                                          std::size_t index) {
  // as_const selects the const overload; without it this function would call itself forever.
  // Casting the const away is allowed because the document belongs to a non-const container.
  return const_cast<json_value*>(std::as_const(*this).getValueInJson(keys, is_array, index));
}

const json_value* JsonContainer::getValueInJson(const json_value& object, const char* key) const {
  // find() on a value that is not an object gives end(), so that case raises the navigation error
  // as well.
  auto found = object.find(key);
  if (found == object.end()) {
    throw_navigation_error();
  }
  return &*found;
}

json_value* JsonContainer::getValueInJson(json_value& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) {
    throw_navigation_error();
  }
  return &*found;
}

bool JsonContainer::isObject(const json_value& node) const { return node.is_object(); }

bool JsonContainer::hasKey(const json_value& object, const char* key) const {
  return object.is_object() && object.contains(key);
}

// A new member starts as an empty object, so that a path can go on through it;
// the caller replaces the value of the last one.
json_value* JsonContainer::createKeyInJson(const char* key, json_value& object) {
  // operator[] appends a null member when the key is missing. Members are stored in a vector, so
  // appending may move the others: pointers to siblings taken earlier must not be used afterwards.
  json_value& member = object[key];
  member = json_value::object();
  return &member;
}

template <>
std::string JsonContainer::getValue<std::string>(const json_value& node) const {
  // The kind is checked before get(), so the caller sees a data_type_error and not nlohmann's own
  // exception. Nothing is converted: the number 5 is not read as "5".
  if (!node.is_string()) {
    throw data_type_error(brakel::locale::format("not a string"));
  }
  return node.get<std::string>();
}

template <>
int JsonContainer::getValue<int>(const json_value& node) const {
  return checked_integer<int>(node);
}

template <>
long JsonContainer::getValue<long>(const json_value& node) const {
  return checked_integer<long>(node);
}

template <>
unsigned int JsonContainer::getValue<unsigned int>(const json_value& node) const {
  return checked_integer<unsigned int>(node);
}

template <>
bool JsonContainer::getValue<bool>(const json_value& node) const {
  // Only true and false pass; the numbers 0 and 1 are refused.
  if (!node.is_boolean()) {
    throw data_type_error(brakel::locale::format("not a boolean"));
  }
  return node.get<bool>();
}

template <>
double JsonContainer::getValue<double>(const json_value& node) const {
  // Integers are accepted as well, so 3 reads as 3.0.
  if (!node.is_number()) {
    throw data_type_error(brakel::locale::format("not a number"));
  }
  return node.get<double>();
}

template <>
JsonContainer JsonContainer::getValue<JsonContainer>(const json_value& node) const {
  // Any kind is accepted, null and plain values included. The result is a deep copy, so changing
  // it does not change this document.
  return fromValue(node);
}

template <>
std::vector<JsonContainer> JsonContainer::getValue<std::vector<JsonContainer>>(
    const json_value& node) const {
  if (!node.is_array()) {
    throw data_type_error(brakel::locale::format("not an array"));
  }
  std::vector<JsonContainer> elements;
  elements.reserve(node.size());
  for (const auto& element : node) {
    // Elements may differ in kind; each becomes a container of its own, detached from this
    // document.
    elements.push_back(fromValue(element));
  }
  return elements;
}

template <>
std::vector<std::string> JsonContainer::getValue<std::vector<std::string>>(
    const json_value& node) const {
  if (!node.is_array()) {
    throw data_type_error(brakel::locale::format("not an array"));
  }
  std::vector<std::string> elements;
  elements.reserve(node.size());
  for (const auto& element : node) {
    // The string check applies to each element, so ["a", 1] raises "not a string" and no partial
    // list is returned.
    elements.push_back(getValue<std::string>(element));
  }
  return elements;
}

template <>
void JsonContainer::setValue<std::string>(json_value& node, std::string value) {
  node = std::move(value);
}

template <>
void JsonContainer::setValue<const char*>(json_value& node, const char* value) {
  // The text is copied, so the pointer need not outlive the call; it must not be null and must end
  // in a zero byte.
  node = std::string(value);
}

template <>
void JsonContainer::setValue<int>(json_value& node, int value) {
  // Stored as a signed integer even when positive, so reading it back takes the signed branch of
  // checked_integer.
  node = value;
}

template <>
void JsonContainer::setValue<long>(json_value& node, long value) {
  node = value;
}

template <>
void JsonContainer::setValue<double>(json_value& node, double value) {
  node = value;
}

template <>
void JsonContainer::setValue<bool>(json_value& node, bool value) {
  node = value;
}

template <>
void JsonContainer::setValue<JsonContainer>(json_value& node, JsonContainer value) {
  // Copy first: the value may be this very container, whose document the node
  // points into.
  json_value copy = std::move(value.document_);
  node = std::move(copy);
}

template <>
void JsonContainer::setValue<std::vector<std::string>>(json_value& node,
                                                       std::vector<std::string> value) {
  // Starting from an explicit array makes an empty list come out as [] and not as null. The node
  // keeps its old value until the new array is complete.
  json_value array = json_value::array();
  for (auto& element : value) {
    array.push_back(std::move(element));
  }
  node = std::move(array);
}

template <>
void JsonContainer::setValue<std::vector<JsonContainer>>(json_value& node,
                                                         std::vector<JsonContainer> value) {
  json_value array = json_value::array();
  for (auto& element : value) {
    // The containers belong to this function, so their documents are moved out and not copied.
    // Each becomes one element: an array document stays a nested array and is not merged into the
    // outer one.
    array.push_back(std::move(element.document_));
  }
  node = std::move(array);
}

}  // namespace brakel::json_container
