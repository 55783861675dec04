/*
 * Gives the program a private duplicate of the original stdout and points descriptor 1 at stderr,
 * at /dev/null or into a pipe. For the pipe, a thread cuts the bytes into log lines until the last
 * write end closes. Stop undoes the redirection, joins that thread and closes the duplicate, so
 * text for ProgramOut has to be written before it.
 */
#include "output/PluginOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "base/HostLog.h"

bool PluginOutput::Start(Mode mode, std::string& error) {
  if (mode == kConsole) return true;
  // Text still in the stdio buffer belongs to the original stdout; unflushed, it would come out at
  // the new target.
  std::fflush(stdout);
  saved_stdout_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  // A second duplicate, because program_out_ owns its descriptor and fclose closes it, while
  // saved_stdout_ is kept for the way back.
  const int out_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (saved_stdout_ < 0 || out_fd < 0 || (program_out_ = fdopen(out_fd, "w")) == nullptr) {
    error = std::string("cannot set up the output: ") + std::strerror(errno);
    if (out_fd >= 0) close(out_fd);
    return false;
  }
  int target = -1;
  int reader = -1;
  if (mode == kStderr) {
    target = STDERR_FILENO;
  } else if (HostLog::Shows(HostLog::kDebug)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      error = std::string("cannot set up the plug-in's log: ") + std::strerror(errno);
      return false;
    }
    reader = fds[0];
    target = fds[1];
  } else {
    target = open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  const bool moved = target >= 0 && dup2(target, STDOUT_FILENO) >= 0;
  if (moved && target != STDERR_FILENO) close(target);
  if (!moved) {
    error = std::string("cannot set up the plug-in's output: ") + std::strerror(errno);
    if (reader >= 0) close(reader);
    return false;
  }
  if (reader >= 0) reader_ = std::thread(&PluginOutput::ReadLines, this, reader);
  return true;
}

void PluginOutput::Stop() {
  if (saved_stdout_ < 0) return;
  // Both buffers are emptied while descriptor 1 still leads to the redirected target.
  std::cout.flush();
  std::fflush(stdout);
  // The pipe's last write end is descriptor 1: putting the original back ends the reader.
  dup2(saved_stdout_, STDOUT_FILENO);
  close(saved_stdout_);
  saved_stdout_ = -1;
  // The join has to follow the dup2 above: before it, the pipe is still open for writing and the
  // reader would not end.
  if (reader_.joinable()) reader_.join();
  if (program_out_ != nullptr) std::fclose(program_out_);
  program_out_ = nullptr;
}

// A read can end in the middle of a line, so the rest waits in `pending`: "ab\ncd" logs "ab" and
// keeps "cd" for the next read.
void PluginOutput::ReadLines(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    std::string::size_type start = 0;
    for (std::string::size_type end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
      HostLog::Write(HostLog::kDebug, "plug-in: " + pending.substr(start, end - start));
      start = end + 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) HostLog::Write(HostLog::kDebug, "plug-in: " + pending);
  close(fd);
}
