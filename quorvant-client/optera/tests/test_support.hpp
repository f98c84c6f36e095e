#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace optera_test {

// Collects what the parser writes to standard output while in scope.
class StdoutCapture {
 public:
  StdoutCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~StdoutCapture() { std::cout.rdbuf(previous_); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

// A process-style argument vector: program name first, null entry last.
class Argv {
 public:
  explicit Argv(const std::vector<std::string>& words) : words_{"tool"} {
    words_.insert(words_.end(), words.begin(), words.end());
    for (const auto& word : words_) pointers_.push_back(word.c_str());
    pointers_.push_back(nullptr);
  }

  int argc() const { return static_cast<int>(words_.size()); }
  const char* const* argv() const { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<const char*> pointers_;
};

// Test name of a table case: its title with everything but letters and digits as '_'.
template <typename Case>
std::string TitleName(const testing::TestParamInfo<Case>& info) {
  std::string name;
  for (char ch : info.param.title) {
    name += std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
  }
  return name;
}

}  // namespace optera_test
