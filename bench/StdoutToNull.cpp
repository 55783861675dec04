/*
 * Swaps descriptor 1 for /dev/null in the constructor and puts the saved duplicate back in the
 * destructor.
 */
#include "StdoutToNull.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

namespace {

std::runtime_error Failure(const char* what) {
  return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

StdoutToNull::StdoutToNull() {
  std::cout.flush();
  std::fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  if (saved_ < 0) throw Failure("dup of standard output");
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) {
    // A constructor that throws gets no destructor call, so the duplicate must be closed here.
    close(saved_);
    throw Failure("open /dev/null");
  }
  const int rc = dup2(null_fd, STDOUT_FILENO);
  close(null_fd);
  if (rc < 0) {
    close(saved_);
    throw Failure("dup2 /dev/null onto standard output");
  }
}

StdoutToNull::~StdoutToNull() {
  // Flushed before the swap back, or leftover text would reach the real output.
  std::cout.flush();
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
}
