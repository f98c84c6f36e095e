#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <type_traits>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "brakel/json_container.hpp"

namespace Optera {
class Optera;
}

namespace DeployerClient::Util {

// A null document standing in for an absent or null JSON value.
extern const brakel::json_container::JsonContainer JSON_NULL;

// Code points of a UTF-8 text: the bytes that are not continuation bytes.
std::size_t utf8_length(const std::string& text);

// That many blanks; none for a count below 0.
std::string indent(int count);

// How a wait is spent; tests hand in one that only records the duration.
using Sleep = std::function<void(std::chrono::milliseconds)>;

// The real wait of the calling thread.
void sleep_for(std::chrono::milliseconds duration);

// Shows each frame followed by a carriage return for an equal share of the
// total wait; the remainder of the division is not waited.
void spinner(std::ostream& out, const std::string& frames, int total_ms,
             const Sleep& sleep = sleep_for);

// The same through a job printer's print and flush.
template <typename Printer>
requires(!std::is_base_of_v<std::ostream, Printer>) void spinner(Printer& printer,
                                                                 const std::string& frames,
                                                                 int total_ms,
                                                                 const Sleep& sleep = sleep_for) {
  if (frames.empty() || total_ms <= 0) {
    return;
  }
  const auto wait = std::chrono::milliseconds(total_ms / static_cast<int>(frames.size()));
  for (char frame : frames) {
    printer.print(std::string{frame, '\r'});
    printer.flush();
    sleep(wait);
  }
}

// Appends "?" and "name=value&" per entry in name order, nothing encoded.
void add_query_params(std::string& url, const std::map<std::string, std::string>& params);

// Indented JSON ending in exactly one line feed; the empty text for an empty
// document.
std::string pretty_json(const brakel::json_container::JsonContainer& json, int indent);

// "YYYY-MM-DDTHH:MM:SSZ"; not-a-date-time for anything else.
boost::posix_time::ptime parse_iso8601(const std::string& text);

// The text in single quotes as a shell reads it.
std::string escape_command(std::string text);

// "{1} hr, {2} min, {3} sec", "{1} min, {2} sec" or "{1} sec".
std::string duration_to_string(const boost::posix_time::time_duration& duration);

// The string flag's value, or, when it starts with "@", the contents of the
// file it names; the expanded file path goes to path when given.
std::string file_argument(const Optera::Optera& parser, const std::string& name,
                          std::string* path = nullptr);

brakel::json_container::JsonContainer asJsonContainer(bool value);
brakel::json_container::JsonContainer asJsonContainer(int value);
brakel::json_container::JsonContainer asJsonContainer(double value);
brakel::json_container::JsonContainer asJsonContainer(const std::string& value);
brakel::json_container::JsonContainer asJsonContainer(const char* value);

std::string format_ptime(const boost::posix_time::ptime& time, const std::string& pattern);
boost::posix_time::ptime utc_to_local(const boost::posix_time::ptime& time);

}  // namespace DeployerClient::Util
