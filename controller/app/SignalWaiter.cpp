/*
 * Blocks a set of signals on construction and fetches them with sigtimedwait, so that no handler
 * runs for them. WaitUntil sleeps up to a deadline, Take only looks, and Wake directs a signal at
 * the constructing thread. The destructor puts back the earlier SIGPIPE action and signal mask.
 */
#include "app/SignalWaiter.h"

#include <cerrno>
#include <ctime>
#include <initializer_list>

SignalWaiter::SignalWaiter() : owner_(pthread_self()) {
  sigemptyset(&set_);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, WakeSignal()}) sigaddset(&set_, s);
  sigprocmask(SIG_BLOCK, &set_, &original_);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &old_pipe_);
}

SignalWaiter::~SignalWaiter() {
  // A wake-up still pending would end the program once the mask is restored.
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, WakeSignal());
  const struct timespec now = {0, 0};
  // Each pass removes one pending wake-up; EAGAIN, when none is left, ends the loop.
  while (sigtimedwait(&wake, nullptr, &now) > 0 || errno == EINTR) {
  }
  sigaction(SIGPIPE, &old_pipe_, nullptr);
  sigprocmask(SIG_SETMASK, &original_, nullptr);
}

int SignalWaiter::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    // A deadline already past still yields a signal that is pending.
    if (left <= std::chrono::steady_clock::duration::zero()) return Take();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    struct timespec timeout;
    // For example, 1500000000 ns become 1 s and 500000000 ns.
    timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
    timeout.tv_nsec = static_cast<long>(ns % 1000000000);
    const int s = sigtimedwait(&set_, nullptr, &timeout);
    if (s > 0) return s;
    // After an interruption or a timeout the remaining time is worked out afresh.
    if (errno != EINTR && errno != EAGAIN) return 0;
  }
}

int SignalWaiter::Take() {
  const struct timespec now = {0, 0};
  for (;;) {
    const int s = sigtimedwait(&set_, nullptr, &now);
    if (s > 0) return s;
    if (errno != EINTR) return 0;
  }
}

void SignalWaiter::Wake() { pthread_kill(owner_, WakeSignal()); }
