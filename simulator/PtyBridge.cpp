/*
 * Passes bytes both ways between the masters of two pseudo-terminals on a thread of its own. The
 * constructor opens both pairs and the stop pipe before it starts Run(), which copies what one
 * master reads to the other through Forward(). The destructor ends that thread through the pipe
 * before it closes the descriptors.
 */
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

[[noreturn]] void Fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

void OpenPair(int& master, int& slave, std::string& path) {
  char name[128];
  struct termios raw;
  ::cfmakeraw(&raw);
  ::cfsetispeed(&raw, B9600);
  ::cfsetospeed(&raw, B9600);
  if (::openpty(&master, &slave, name, &raw, nullptr) != 0) Fail("openpty");
  path = name;
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  // Without this a write to a full master could block the thread, and Forward() could not give up
  // after 200 ms.
  if (::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK) != 0) Fail("fcntl O_NONBLOCK");
}

// Writes all of `data`, waiting a little for room; what does not fit is dropped, as on a line
// that nobody reads.
void Forward(int to, const unsigned char* data, ssize_t length) {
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
  OpenPair(master_a_, slave_a_, server_path_);
  OpenPair(master_b_, slave_b_, client_path_);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) Fail("pipe2");
  thread_ = std::thread([this] { Run(); });
}

PtyBridge::~PtyBridge() {
  if (thread_.joinable()) {
    char stop = 1;
    // One byte makes the pipe readable, which ends Run(); without it poll() would wait with no
    // timeout.
    while (::write(stop_pipe_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    // The thread uses these descriptors, so they are closed after it has ended.
    thread_.join();
  }
  for (int fd : {master_a_, slave_a_, master_b_, slave_b_, stop_pipe_[0], stop_pipe_[1]})
    if (fd >= 0) ::close(fd);
}

void PtyBridge::Run() {
  struct pollfd fds[3] = {{master_a_, POLLIN, 0}, {master_b_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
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
      // fds[1 - side] is the other master: what side 0 reads goes to side 1 and the reverse.
      if (n > 0)
        Forward(fds[1 - side].fd, buffer, n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
        std::perror("qlt507d-sim: pty bridge read");
        return;
      }
    }
  }
}
