/*
 * Ends a context when SIGINT or SIGTERM arrives. Both signals are blocked and read from a signalfd
 * by a watcher thread, which cancels the context; an eventfd lets Stop wake that thread and join
 * it.
 */
#include "core/signal_context.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

namespace common {

namespace {
sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalContext::SignalContext(const Context& parent) : SignalContext(WithCancel(parent)) {}

SignalContext::SignalContext(std::pair<Context, Canceller> derived)
    : ctx_(std::move(derived.first)), cancel_(std::move(derived.second)) {
  // Must come before the watcher starts, since a new thread inherits the mask. An unblocked signal
  // would take its normal action instead of waiting for the signalfd.
  BlockTerminationSignals();
  sigset_t set = TerminationSignals();
  int sigfd = signalfd(-1, &set, SFD_CLOEXEC);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  watcher_ = std::thread([this, sigfd] { Watch(sigfd); });
}

SignalContext::~SignalContext() {
  Stop();
  // Closed only after Stop has joined the watcher, which polls this descriptor.
  if (stop_fd_ >= 0) close(stop_fd_);
}

void SignalContext::Stop() {
  cancel_();
  if (watcher_.joinable()) {
    std::uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    watcher_.join();
  }
}

void SignalContext::Watch(int sigfd) {
  pollfd fds[2] = {{sigfd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      if (read(sigfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        int expected = 0;
        // Succeeds only while signal_ is 0, so a later signal does not replace the first. It runs
        // before the cancel so that whoever the cancel wakes can already read the signal.
        signal_.compare_exchange_strong(expected, static_cast<int>(info.ssi_signo));
        cancel_();
      }
    }
  }
  close(sigfd);
}

}  // namespace common
