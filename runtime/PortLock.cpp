/*
 * Keeps a serial port to one process and finds out who has it. Take works on an open descriptor,
 * lock first and exclusive mode second, and names the holder when refused; Holder needs only a
 * path and matches its device and inode numbers against the kernel's lock table. Release must run
 * while the descriptor is still open.
 */
#include "PortLock.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

pid_t PortLock::Holder(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  FILE* locks = std::fopen("/proc/locks", "r");
  if (locks == nullptr) return 0;
  pid_t holder = 0;
  char line[256];
  while (holder == 0 && std::fgets(line, sizeof line, locks) != nullptr) {
    char kind[16];
    int pid = 0;
    unsigned maj = 0, min = 0;
    unsigned long inode = 0;
    // A waiter's line has "->" before its kind, which shifts the fields so that the pid fails to
    // parse and the line is skipped.
    if (std::sscanf(line, "%*d: %15s %*s %*s %d %x:%x:%lu", kind, &pid, &maj, &min, &inode) != 5) continue;
    if (std::strcmp(kind, "POSIX") != 0 || pid == getpid()) continue;
    if (maj == major(st.st_dev) && min == minor(st.st_dev) && inode == st.st_ino) holder = pid;
  }
  std::fclose(locks);
  return holder;
}

std::string PortLock::InUse(pid_t pid) {
  return pid > 0 ? "port in use by pid " + std::to_string(pid) : std::string("port in use");
}

bool PortLock::Take(int fd, std::string& error) {
  struct flock want;
  std::memset(&want, 0, sizeof want);
  // Start and length stay 0 from the memset, which locks the whole file.
  want.l_type = F_WRLCK;
  want.l_whence = SEEK_SET;
  // A holder that ends between the two calls leaves nothing to report: try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (fcntl(fd, F_SETLK, &want) == 0) {
      ioctl(fd, TIOCEXCL);
      return true;
    }
    // POSIX allows either of these two codes for a lock held elsewhere; other codes are real
    // failures.
    if (errno != EACCES && errno != EAGAIN) {
      error = std::string("cannot lock the port (") + std::strerror(errno) + ")";
      return false;
    }
    // F_GETLK overwrites its argument, so a copy keeps `want` intact for the next attempt.
    struct flock held = want;
    if (fcntl(fd, F_GETLK, &held) == 0 && held.l_type != F_UNLCK) {
      error = InUse(held.l_pid);
      return false;
    }
  }
  error = InUse(0);
  return false;
}

// A pseudo-terminal's slave outlives its close while the master is open, and would stay
// exclusive.
void PortLock::Release(int fd) { ioctl(fd, TIOCNXCL); }
