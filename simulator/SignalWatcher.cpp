#include "SignalWatcher.h"

#include <sys/signalfd.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <system_error>

namespace {

sigset_t Watched() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
  return set;
}

}  // namespace

SignalWatcher::SignalWatcher() {
  sigset_t set = Watched();
  // A parent may have left them ignored; blocked and default, they all reach the descriptor.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) std::signal(s, SIG_DFL);
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
    throw std::system_error(errno, std::generic_category(), "pthread_sigmask");
  fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
  // A client that goes away must not kill a TCP server that answers it.
  std::signal(SIGPIPE, SIG_IGN);
}

SignalWatcher::~SignalWatcher() { ::close(fd_); }

std::vector<int> SignalWatcher::Take() {
  std::vector<int> signals;
  struct signalfd_siginfo info;
  while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
    signals.push_back(static_cast<int>(info.ssi_signo));
  return signals;
}
