/*
 * Appends a JSON value as compact text to the end of a string, calling itself for the elements of
 * arrays and objects. Numbers go through std::to_chars, which ignores the locale; strings and
 * object keys go through AppendJSONString.
 */
#include "json_text.hpp"

#include <charconv>
#include <cmath>

#include "core/json_string.hpp"

namespace common::logger::detail {

namespace {

template <class T>
void AppendInt(std::string& out, T v) {
  // A 64-bit integer needs at most 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// JSON has no literal for NaN or infinity, so these become quoted texts and the line stays
// parseable.
void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  char buf[400];
  double a = std::fabs(v);
  // Plain digits in the usual range, exponent form for very small or large.
  auto fmt = (a == 0 || (a >= 1e-6 && a < 1e21)) ? std::chars_format::fixed
                                                 : std::chars_format::scientific;
  // Without a precision, to_chars gives the fewest digits that read back as the same double: 2.0
  // becomes "2" and 1e21 becomes "1e+21".
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  out.append(buf, r.ptr);
}

}  // namespace

void AppendJson(std::string& out, const nlohmann::ordered_json& v) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      break;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case T::number_integer:
      AppendInt(out, v.get<std::int64_t>());
      break;
    case T::number_unsigned:
      AppendInt(out, v.get<std::uint64_t>());
      break;
    case T::number_float:
      AppendFloat(out, v.get<double>());
      break;
    case T::string:
      AppendJSONString(out, v.get_ref<const std::string&>());
      break;
    case T::binary:
      out += v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      break;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        AppendJson(out, e);
      }
      out += ']';
      break;
    }
    case T::object: {
      out += '{';
      bool first = true;
      // An ordered_json object yields its members in insertion order, and they are written that
      // way.
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, k);
        out += ':';
        AppendJson(out, e);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace common::logger::detail
