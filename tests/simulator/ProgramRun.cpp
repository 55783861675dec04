/*
 * Starts a program through Spawn with one pipe for both its output streams, drains that pipe until
 * end of file or the deadline, then reaps the process and keeps its status and text.
 */
#include "ProgramRun.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "Spawn.h"

ProgramRun::ProgramRun(const std::vector<std::string>& argv, std::chrono::seconds patience) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  SpawnOptions options;
  options.argv = argv;
  options.out_fd = fds[1];
  options.err_fd = fds[1];
  pid_t pid = -1;
  try {
    pid = Spawn(options);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  char buffer[4096];
  auto deadline = std::chrono::steady_clock::now() + patience;
  // The parent's write end is closed by now, so read() returns 0 once the last writer has gone.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd out = {fds[0], POLLIN, 0};
    // No time left counts as poll's 0, so a program that prints without pause is killed too.
    int ready = left.count() > 0 ? ::poll(&out, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      ::kill(pid, SIGKILL);
      output_ += "\n(killed: still running after " + std::to_string(patience.count()) + " s)\n";
      break;
    }
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0)
      output_.append(buffer, static_cast<std::size_t>(n));
    else if (!(n < 0 && errno == EINTR))
      break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = ExitStatus(status);
}
