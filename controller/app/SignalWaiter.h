#ifndef QOR_CONTROLLER_SIGNALWAITER_H
#define QOR_CONTROLLER_SIGNALWAITER_H

#include <pthread.h>
#include <signal.h>

#include <chrono>

// SIGINT, SIGTERM, SIGHUP and SIGUSR1 kept blocked in every thread and taken only by the
// thread that waits for them, so that no poll in progress is cut short. SIGHUP ends nothing:
// the program notes it and goes on. SIGPIPE is ignored: a line that went away is an error of
// the exchange, not of the program. Construct it before any thread or child starts, on the
// thread that waits: the other threads inherit the mask and wake that thread with Wake.
class SignalWaiter {
 public:
  SignalWaiter();
  ~SignalWaiter();
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  // The first signal to arrive before `deadline`, or 0 when none did.
  int WaitUntil(std::chrono::steady_clock::time_point deadline);
  // A signal that is already pending, or 0.
  int Take();
  // From any thread: the waiting thread's WaitUntil returns WakeSignal() (now, or at its next
  // call), so that it looks again at what it waits for.
  void Wake();
  static int WakeSignal() { return SIGRTMIN; }
  // The mask as it was: what a child process gets back before exec.
  const sigset_t& OriginalMask() const { return original_; }

  static bool Ends(int signal) { return signal == SIGINT || signal == SIGTERM; }

 private:
  pthread_t owner_;
  sigset_t set_;
  sigset_t original_;
  struct sigaction old_pipe_;
};

#endif
