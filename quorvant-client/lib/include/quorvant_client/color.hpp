#pragma once

#include <ostream>
#include <string>

namespace DeployerClient {

// The colour switch: hands out coloured texts, plain ones when colour is off.
class Color {
 public:
  enum Code : int { Cyan = 0, Green = 1, Yellow = 2, Red = 3, Magenta = 4, Blue = 5, None = 6 };

  struct colored_string {
    std::string text;
    int color;
  };

  explicit Color(bool enabled) : enabled_(enabled) {}

  template <typename Text>
  colored_string yellow(const Text& text) const {
    return make(text, Yellow);
  }
  template <typename Text>
  colored_string red(const Text& text) const {
    return make(text, Red);
  }
  template <typename Text>
  colored_string green(const Text& text) const {
    return make(text, Green);
  }

  bool enabled() const { return enabled_; }

 private:
  template <typename Text>
  colored_string make(const Text& text, Code code) const {
    return colored_string{std::string(text), enabled_ ? code : None};
  }

  bool enabled_;
};

// Writes the text between an ANSI SGR start sequence and the reset sequence;
// code 6 (and any code without a sequence) writes the text alone.
std::ostream& operator<<(std::ostream& out, const Color::colored_string& value);

}  // namespace DeployerClient
