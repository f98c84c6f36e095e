/*
 * Splits a task's result document into three parts and prints them in a fixed order: the error
 * message in red, the remaining structured data as JSON, and the text output under a "STDOUT:"
 * heading. A part that is empty is left out. The accessors tolerate missing or mistyped members by
 * returning an empty string, so write needs no checks of its own for them.
 */
#include "quorvant_client/result.hpp"

#include <utility>
#include <vector>

#include <boost/algorithm/string/split.hpp>

#include "brakel/locale.hpp"
#include "quorvant_client/util.hpp"

namespace DeployerClient::Task {
namespace {

using brakel::json_container::DataType;
using brakel::json_container::JsonContainer;
using brakel::json_container::JsonContainerKey;

const char* const kOutput = "_output";
const char* const kError = "_error";

// The nested location of the message, built once on first use and shared by the test and the read.
const std::vector<JsonContainerKey>& errorMessagePath() {
  static const std::vector<JsonContainerKey> path{kError, "msg"};
  return path;
}

// Empty pieces are kept, so blank lines and a final line feed stay visible.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  boost::algorithm::split(lines, text, [](char c) { return c == '\n'; });
  return lines;
}

}  // namespace

Result::Result(JsonContainer value) : value_(std::move(value)) {}

bool Result::has_output() const {
  // Presence is tested first, so the type is asked only of a member that exists.
  return value_.includes(kOutput) && value_.type(kOutput) == DataType::String;
}

bool Result::has_error() const {
  return value_.includes(errorMessagePath()) && value_.type(errorMessagePath()) == DataType::String;
}

std::string Result::output() const {
  return has_output() ? value_.get<std::string>(kOutput) : std::string();
}

std::string Result::error() const {
  return has_error() ? value_.get<std::string>(errorMessagePath()) : std::string();
}

// Copies every member except the two reserved ones. The whole "_error" object is left out, so any
// other fields it holds are not printed here.
JsonContainer Result::standard_results() const {
  JsonContainer results;
  for (const auto& key : value_.keys()) {
    if (key != kOutput && key != kError) {
      results.set(key, value_.get<JsonContainer>(key));
    }
  }
  return results;
}

std::ostream& Result::write(std::ostream& out, const Color& color, int indent) const {
  const std::string message = error();
  if (!message.empty()) {
    // A message "a\nb" gives "Error: a" and then "b" two columns further in. Splitting yields at
    // least one piece, so front() is valid.
    const auto lines = splitLines(message);
    out << Util::indent(indent) << color.red(brakel::locale::format("Error: {1}", lines.front()))
        << std::endl;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      out << Util::indent(indent + 2) << color.red(lines[i]) << std::endl;
    }
  }

  const JsonContainer results = standard_results();
  if (!results.empty()) {
    out << Util::pretty_json(results, indent);
  }

  std::string text = output();
  // Removes trailing line ends of both kinds, so output such as "done\r\n\r\n" prints one line and
  // output made only of them prints no heading. Blank lines in the middle stay.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  if (!text.empty()) {
    out << Util::indent(indent) << "STDOUT:" << std::endl;
    for (const auto& line : splitLines(text)) {
      out << Util::indent(indent + 2) << line << std::endl;
    }
  }
  return out;
}

}  // namespace DeployerClient::Task
