#pragma once

#include <vector>

// SIGINT, SIGTERM, SIGHUP, SIGUSR1 and SIGUSR2 as readable events on a descriptor (signalfd),
// so the main loop sees them between requests, never in the middle of one. Construct it before
// any thread starts: the signals are blocked in the constructing thread and those it creates.
class SignalWatcher {
 public:
  SignalWatcher();  // throws std::system_error
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  int Fd() const { return fd_; }

  // The signals that arrived since the last call, in order; empty if none.
  std::vector<int> Take();

 private:
  int fd_;
};
