/*
 * Helpers for text and JSON formatting, time conversion, terminal progress, shell quoting and flag
 * values. The functions change no shared state and need no particular call order. The most
 * involved is file_argument, which replaces a flag value of the form @path with the file's content
 * and reports a missing or unreadable file as a flag error.
 */
#include "quorvant_client/util.hpp"

#include <cstdlib>
#include <filesystem>
#include <locale>
#include <sstream>
#include <thread>

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "brakel/file_util.hpp"
#include "brakel/locale.hpp"
#include "optera/optera.hpp"

namespace DeployerClient::Util {

using brakel::json_container::JsonContainer;

const JsonContainer JSON_NULL("null");

// Counts code points, not bytes: continuation bytes look like 10xxxxxx and are skipped. "é" is
// stored as 0xC3 0xA9 and counts as 1. The input is not checked for valid UTF-8.
std::size_t utf8_length(const std::string& text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++count;
    }
  }
  return count;
}

std::string indent(int count) {
  // A negative count must not reach the cast, where it would become a huge unsigned size.
  return count > 0 ? std::string(static_cast<std::size_t>(count), ' ') : std::string();
}

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void spinner(std::ostream& out, const std::string& frames, int total_ms, const Sleep& sleep) {
  if (frames.empty() || total_ms <= 0) {
    return;
  }
  // Integer division drops the remainder: 1000 ms over 3 frames gives 333 ms each. The check above
  // rules out a division by zero.
  const auto wait = std::chrono::milliseconds(total_ms / static_cast<int>(frames.size()));
  for (char frame : frames) {
    // The carriage return lets the next frame overwrite this one. Without a newline the flush is
    // needed to make the frame appear before the sleep.
    out << frame << '\r' << std::flush;
    sleep(wait);
  }
}

void add_query_params(std::string& url, const std::map<std::string, std::string>& params) {
  if (params.empty()) {
    return;
  }
  url += "?";
  for (const auto& [name, value] : params) {
    url += name + "=" + value + "&";
  }
}

std::string pretty_json(const JsonContainer& json, int indent) {
  if (json.empty()) {
    return {};
  }
  std::string text = json.toPrettyString(indent);
  // Strips whatever line ends the printer left, so the result ends in exactly one newline.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text + "\n";
}

boost::posix_time::ptime parse_iso8601(const std::string& text) {
  boost::posix_time::ptime result(boost::date_time::not_a_date_time);
  std::istringstream in(text);
  // The locale takes ownership of the facet, so there is no delete.
  in.imbue(std::locale(std::locale::classic(),
                       new boost::posix_time::time_input_facet("%Y-%m-%dT%H:%M:%SZ")));
  in >> result;
  if (in.fail()) {
    return boost::posix_time::ptime(boost::date_time::not_a_date_time);
  }
  return result;
}

// Nothing is special to a POSIX shell inside single quotes except the quote itself. Each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string escape_command(std::string text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string duration_to_string(const boost::posix_time::time_duration& duration) {
  // Special values such as not_a_date_time have no usable count of seconds and are shown as 0 sec.
  if (duration.is_special()) {
    return brakel::locale::format("{1} sec", 0L);
  }
  // For 3725 seconds this gives 1 hr, 2 min, 5 sec. Leading zero units are dropped, but inner ones
  // stay: 3600 gives 1 hr, 0 min, 0 sec.
  const long total = static_cast<long>(duration.total_seconds());
  const long hours = total / 3600;
  const long minutes = (total / 60) % 60;
  const long seconds = total % 60;
  if (hours != 0) {
    return brakel::locale::format("{1} hr, {2} min, {3} sec", hours, minutes, seconds);
  }
  if (minutes != 0) {
    return brakel::locale::format("{1} min, {2} sec", minutes, seconds);
  }
  return brakel::locale::format("{1} sec", seconds);
}

std::string file_argument(const Optera::Optera& parser, const std::string& name,
                          std::string* path) {
  std::string value = parser.getFlagValue<std::string>(name);
  if (value.empty() || value.front() != '@') {
    return value;
  }
  const std::string file = brakel::file_util::tilde_expand(value.substr(1));
  // Set before the checks below, so the caller has the expanded path even when one of them throws.
  if (path != nullptr) {
    *path = file;
  }
  std::error_code error;
  const auto status = std::filesystem::status(file, error);
  // A missing file also sets the error code. It is let through here so that it gets the validation
  // message below.
  if (error && error != std::errc::no_such_file_or_directory &&
      error != std::errc::not_a_directory) {
    throw std::filesystem::filesystem_error("cannot examine file", file, error);
  }
  if (!std::filesystem::exists(status)) {
    throw Optera::flag_validation_error(
        brakel::locale::format("Validation Error: {1} file {2} does not exist.", name, file));
  }
  if (!brakel::file_util::file_readable(file)) {
    throw Optera::flag_validation_error(
        brakel::locale::format("Validation Error: Could not read {1} file: {2}", name, file));
  }
  return brakel::file_util::read(file);
}

JsonContainer asJsonContainer(bool value) {
  JsonContainer json;
  // An empty key path addresses the root, so the document becomes the bare value.
  json.set(std::vector<brakel::json_container::JsonContainerKey>{}, value);
  return json;
}

JsonContainer asJsonContainer(int value) {
  JsonContainer json;
  json.set(std::vector<brakel::json_container::JsonContainerKey>{}, value);
  return json;
}

JsonContainer asJsonContainer(double value) {
  JsonContainer json;
  json.set(std::vector<brakel::json_container::JsonContainerKey>{}, value);
  return json;
}

JsonContainer asJsonContainer(const std::string& value) {
  JsonContainer json;
  json.set(std::vector<brakel::json_container::JsonContainerKey>{}, value);
  return json;
}

// Without this overload a string literal would pick the bool one, since pointer to bool is a
// standard conversion and beats std::string. The pointer must not be null.
JsonContainer asJsonContainer(const char* value) { return asJsonContainer(std::string(value)); }

std::string format_ptime(const boost::posix_time::ptime& time, const std::string& pattern) {
  std::ostringstream out;
  out.imbue(
      std::locale(std::locale::classic(), new boost::posix_time::time_facet(pattern.c_str())));
  out << time;
  return out.str();
}

boost::posix_time::ptime utc_to_local(const boost::posix_time::ptime& time) {
  return boost::date_time::c_local_adjustor<boost::posix_time::ptime>::utc_to_local(time);
}

}  // namespace DeployerClient::Util
