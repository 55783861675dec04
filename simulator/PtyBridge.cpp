#include "PtyBridge.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

void openPair(int& master, int& slave, std::string& path) {
  char name[128];
  struct termios raw;
  ::cfmakeraw(&raw);
  ::cfsetispeed(&raw, B9600);
  ::cfsetospeed(&raw, B9600);
  if (::openpty(&master, &slave, name, &raw, nullptr) != 0) fail("openpty");
  path = name;
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  if (::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK) != 0) fail("fcntl O_NONBLOCK");
}

// Writes all of `data`, waiting a little for room; what does not fit is dropped, as on a line
// that nobody reads.
void forward(int to, const unsigned char* data, ssize_t length) {
  while (length > 0) {
    ssize_t n = ::write(to, data, static_cast<size_t>(length));
    if (n > 0) {
      data += n;
      length -= n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      struct pollfd room = {to, POLLOUT, 0};
      if (::poll(&room, 1, 200) > 0) continue;
    }
    std::fprintf(stderr, "qlt507d-sim: pty bridge dropped %zd bytes nobody read\n", length);
    return;
  }
}

}  // namespace

PtyBridge::PtyBridge() {
  openPair(masterA_, slaveA_, serverPath_);
  openPair(masterB_, slaveB_, clientPath_);
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) fail("pipe2");
  thread_ = std::thread([this] { run(); });
}

PtyBridge::~PtyBridge() {
  if (thread_.joinable()) {
    char stop = 1;
    while (::write(stopPipe_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (int fd : {masterA_, slaveA_, masterB_, slaveB_, stopPipe_[0], stopPipe_[1]})
    if (fd >= 0) ::close(fd);
}

void PtyBridge::run() {
  struct pollfd fds[3] = {{masterA_, POLLIN, 0}, {masterB_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
  unsigned char buffer[512];
  for (;;) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("qlt507d-sim: pty bridge poll");
      return;
    }
    if (fds[2].revents) return;
    for (int side = 0; side < 2; ++side) {
      if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[side].fd, buffer, sizeof buffer);
      if (n > 0)
        forward(fds[1 - side].fd, buffer, n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
        std::perror("qlt507d-sim: pty bridge read");
        return;
      }
    }
  }
}
