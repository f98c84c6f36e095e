// The task and plan tools' command lines: the first byte picks the tool, the
// rest is the argument vector, NUL-separated. Parsing and the option mapping
// raise nothing but the errors the start-up sequence answers (the parser's
// own family), and a successful parse names only the tool's actions.
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "optera/optera.hpp"
#include "quorvant_plan/plan.hpp"
#include "quorvant_task/task.hpp"

namespace {

struct Tool {
  const char* program;
  void (*grammar)(Optera::Optera&, DeployerClient::Configuration&);
  void (*options)(const Optera::Optera&, DeployerClient::Configuration&);
};

const Tool kTools[] = {
    {"corvane-task", DeployerClient::Task::initOptera, DeployerClient::Task::setOptsFromCLI},
    {"corvane-plan", DeployerClient::Plan::initOptera, DeployerClient::Plan::setOptsFromCLI},
};

// What the parser prints on errors is not looked at.
struct Silence {
  std::ostringstream sink;
  std::streambuf* out = std::cout.rdbuf(sink.rdbuf());
  std::streambuf* err = std::cerr.rdbuf(sink.rdbuf());
  ~Silence() {
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Tool& tool = kTools[data[0] % std::size(kTools)];
  std::vector<std::string> words{tool.program};
  const auto text = fuzz::AsText(data + 1, size - 1);
  for (std::size_t start = 0; start <= text.size();) {
    const auto end = text.find('\0', start);
    words.emplace_back(text.substr(start, end == text.npos ? text.npos : end - start));
    if (end == text.npos) break;
    start = end + 1;
  }
  if (text.empty()) words.pop_back();
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);

  Silence silence;
  Optera::Optera parser;
  DeployerClient::Configuration configuration;
  tool.grammar(parser, configuration);
  Optera::ParseResult result{};
  try {
    result = configuration.parse_cli(static_cast<int>(words.size()), argv.data(), parser);
  } catch (const Optera::optera_error&) {
    return 0;
  } catch (...) {
    FUZZ_FAIL("only the parser's errors may leave the parse");
  }
  if (result != Optera::ParseResult::Success) return 0;
  try {
    tool.options(parser, configuration);
  } catch (const Optera::flag_validation_error&) {
    return 0;
  } catch (...) {
    FUZZ_FAIL("only a validation error may leave the option mapping");
  }
  for (std::size_t i = 0; i < parser.getActionCount(); ++i) {
    const auto& name = parser.getActionName(i);
    FUZZ_CHECK(name == "run" || name == "show");
  }
  return 0;
}
