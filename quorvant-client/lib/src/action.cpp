/*
 * Turns a command line's action name and parameters into the name and JSON object of an action.
 * Parameters come either from the --params flag, as one JSON object given directly or in a file,
 * or from name=value arguments, but not from both. JSON from the flag keeps the types it was
 * written with, while the value of an argument is guessed from its spelling: a pattern picks a
 * candidate type and a strict conversion confirms it. Bad input is reported by exception.
 */
#include "quorvant_client/action.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <locale>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/regex.hpp>

#include "brakel/locale.hpp"
#include "optera/optera.hpp"
#include "quorvant_client/util.hpp"

namespace DeployerClient {
namespace {

using brakel::json_container::DataType;
using brakel::json_container::JsonContainer;

// The octal rule takes a lone 0 and the decimal rule wants a nonzero first digit, so the integer
// forms do not overlap. The floating rule is looser than a number: it also matches an empty text,
// "-" and "1.2.3", which to_double then refuses.
struct value_patterns {
  boost::regex hex{"^-?0x[0-9a-f]+$", boost::regex::perl | boost::regex::icase};
  boost::regex octal{"^-?0[0-7]*$", boost::regex::perl | boost::regex::icase};
  boost::regex decimal{"^-?[1-9][0-9]*$", boost::regex::perl | boost::regex::icase};
  boost::regex floating{"^-?([1-9][0-9]*|0)?(\\.[0-9]+)*(e-?[0-9]+)?$",
                        boost::regex::perl | boost::regex::icase};
};

const value_patterns& patterns() {
  static const value_patterns compiled;
  return compiled;
}

// Reads digits of the base (after an optional "-" and the prefix) as a 32-bit
// signed integer; nothing when the value lies outside that range.
std::optional<int> to_int32(const std::string& value, std::size_t prefix, int base) {
  const bool negative = !value.empty() && value.front() == '-';
  // from_chars accepts neither a minus sign for an unsigned value nor a 0x prefix, so both are
  // stepped over: "-0x1F" is read from "1F", giving 31 and finally -31.
  const std::size_t start = (negative ? 1 : 0) + prefix;
  std::uint64_t magnitude = 0;
  const char* first = value.data() + start;
  const char* last = value.data() + value.size();
  if (first == last) {
    return base == 8 ? std::optional<int>(0) : std::nullopt;
  }
  auto [end, error] = std::from_chars(first, last, magnitude, base);
  if (error != std::errc() || end != last) {
    return std::nullopt;
  }
  // The negative side reaches one further: -2147483648 is accepted, 2147483648 is not.
  const std::uint64_t limit = negative
                                  ? std::uint64_t{1} << 31
                                  : static_cast<std::uint64_t>(std::numeric_limits<int>::max());
  if (magnitude > limit) {
    return std::nullopt;
  }
  const auto signed_value = static_cast<std::int64_t>(magnitude);
  return static_cast<int>(negative ? -signed_value : signed_value);
}

std::optional<double> to_double(const std::string& value) {
  double result = 0;
  const char* last = value.data() + value.size();
  // from_chars ignores the locale, so the decimal mark is a point everywhere. The whole text must
  // be consumed, and "1e999" is out of range and yields nothing.
  auto [end, error] = std::from_chars(value.data(), last, result);
  if (error != std::errc() || end != last) {
    return std::nullopt;
  }
  return result;
}

// Tries the readings from narrowest to widest, with text as the last resort. 2147483648 is too big
// for the decimal rule but matches the floating one and is stored as a double; 0x100000000 matches
// no later rule and stays text, as does "08", which fits no number pattern.
void store_typed(JsonContainer& params, const std::string& name, const std::string& value) {
  const auto& p = patterns();
  // A number out of range falls through to the next rule: it is never clamped
  // into a value the user did not type.
  if (boost::regex_match(value, p.hex)) {
    if (auto number = to_int32(value, 2, 16)) {
      params.set<int>(name, *number);
      return;
    }
  }
  if (boost::regex_match(value, p.octal)) {
    if (auto number = to_int32(value, 0, 8)) {
      params.set<int>(name, *number);
      return;
    }
  }
  if (boost::regex_match(value, p.decimal)) {
    if (auto number = to_int32(value, 0, 10)) {
      params.set<int>(name, *number);
      return;
    }
  }
  if (boost::regex_match(value, p.floating)) {
    if (auto number = to_double(value)) {
      params.set<double>(name, *number);
      return;
    }
  }
  const std::string upper = boost::algorithm::to_upper_copy(value, std::locale());
  if (upper == "TRUE" || upper == "FALSE") {
    params.set<bool>(name, upper == "TRUE");
    return;
  }
  params.set<std::string>(name, value);
}

}  // namespace

void Action::set_action(const Optera::Optera& parser, const std::vector<std::string>& arguments) {
  // The caller must pass at least the action name, since front() on an empty vector is undefined.
  name = arguments.front();
  std::string path;
  const std::string text = Util::file_argument(parser, "params", &path);
  params_from_flag = !text.empty();
  // An empty text counts as no flag at all, so the remaining arguments are read instead.
  if (text.empty()) {
    set_params_from_args(arguments.begin() + 1, arguments.end());
    return;
  }
  if (arguments.size() > 1) {
    throw Optera::flag_validation_error(brakel::locale::format(
        "Validation Error: Cannot use --params flag and command line params."));
  }
  const bool from_file = !path.empty();
  try {
    params = JsonContainer(text);
  } catch (const brakel::json_container::data_parse_error& e) {
    if (from_file) {
      throw Optera::flag_validation_error(brakel::locale::format(
          "Validation Error: Parsing of params file '{1}' failed: {2}", path, e.what()));
    }
    throw Optera::flag_validation_error(brakel::locale::format(
        "Validation Error: Parsing of the value specified for the --params flag failed: {1}",
        e.what()));
  }
  if (params.type() != DataType::Object) {
    if (from_file) {
      throw Optera::flag_validation_error(brakel::locale::format(
          "Validation Error: Params file '{1}' contains valid JSON but does not define a JSON "
          "object",
          path));
    }
    throw Optera::flag_validation_error(
        brakel::locale::format("Validation Error: The value specified for the --params flag is "
                               "valid JSON but does not define a JSON object"));
  }
}

void Action::set_params_from_args(argument_iterator first, argument_iterator last) {
  // Counts the params from 1, leaving out the action name, for the message about a missing name.
  int position = 1;
  for (auto it = first; it != last; ++it, ++position) {
    const std::string& argument = *it;
    // Only the first equals sign splits: "a=b=c" names a with the value "b=c", and "a=" stores an
    // empty text.
    const auto equals = argument.find('=');
    if (equals == std::string::npos) {
      throw std::runtime_error(brakel::locale::format(
          "Param Parsing Error: No value supplied for param \"{1}\"", argument));
    }
    const std::string value = argument.substr(equals + 1);
    if (equals == 0) {
      throw std::runtime_error(brakel::locale::format(
          "Param Parsing Error: No param name specified for param {1} with value \"{2}\"", position,
          value));
    }
    store_typed(params, argument.substr(0, equals), value);
  }
}

}  // namespace DeployerClient
