#pragma once

#include "core/result.hpp"

namespace kxcli::term {

// Sets or clears the echo bit of standard input's terminal at once; the
// system's error when standard input is not a terminal.
[[nodiscard]] common::Status SetStdinEcho(bool enable);

// Turns echo off for its lifetime. The saved terminal settings are put back
// when it ends, and also when SIGINT, SIGTERM, SIGHUP or SIGQUIT arrives
// meanwhile (then the signal is raised again with its default action), so
// an interrupted password prompt never leaves the terminal silent.
class EchoOff {
 public:
  EchoOff();
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  // The error of switching echo off, if any.
  [[nodiscard]] const common::Status& status() const { return status_; }

 private:
  common::Status status_;
  bool active_ = false;
};

}  // namespace kxcli::term
