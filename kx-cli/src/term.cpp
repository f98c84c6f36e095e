/*
 * Switches terminal echo on standard input off while an EchoOff object lives and on again when it
 * is destroyed. The constructor saves the terminal settings in globals and installs handlers that
 * put them back if a signal ends the process in between.
 */
#include "kxcli/term.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "core/os_error.hpp"

namespace kxcli::term {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct termios g_saved;
volatile sig_atomic_t g_have_saved = 0;
struct sigaction g_old[4];

// Raising the signal again under its default action lets the parent process see which signal ended
// the program.
void RestoreAndReraise(int sig) {
  if (g_have_saved != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

common::Status SetStdinEcho(bool enable) {
  struct termios t {};
  if (::tcgetattr(STDIN_FILENO, &t) != 0) {
    return common::Error(common::ErrnoText(errno));
  }
  if (enable) {
    t.c_lflag |= ECHO;
  } else {
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  }
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) {
    return common::Error(common::ErrnoText(errno));
  }
  return {};
}

EchoOff::EchoOff() {
  if (::tcgetattr(STDIN_FILENO, &g_saved) == 0) {
    // Set before the handlers are installed, so they find g_saved already filled.
    g_have_saved = 1;
    struct sigaction sa {};
    sa.sa_handler = RestoreAndReraise;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < 4; ++i) ::sigaction(kSignals[i], &sa, &g_old[i]);
    active_ = true;
  }
  status_ = SetStdinEcho(false);
}

EchoOff::~EchoOff() {
  (void)SetStdinEcho(true);
  if (active_) {
    for (std::size_t i = 0; i < 4; ++i) ::sigaction(kSignals[i], &g_old[i], nullptr);
    g_have_saved = 0;
  }
}

}  // namespace kxcli::term
