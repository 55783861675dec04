#ifndef QOR_RUNTIME_PORTLOCK_H
#define QOR_RUNTIME_PORTLOCK_H

#include <sys/types.h>

#include <string>

// A serial port held by one program: a process-associated fcntl write lock on its descriptor,
// which stops every program that asks for it, root included, and TIOCEXCL, which stops other
// opens that do not ask, except root's.
class PortLock {
 public:
  // The pid of another process holding a POSIX lock on the file at `path`, from /proc/locks;
  // 0 if there is none or it cannot be told. It needs no descriptor: opening a serial device
  // to ask would toggle its modem lines.
  static pid_t Holder(const std::string& path);
  // Takes the lock and exclusive mode on an open port; false with the reason if another
  // process holds it ("port in use by pid N").
  static bool Take(int fd, std::string& error);
  // Leaves exclusive mode before the descriptor closes; closing it releases the lock.
  static void Release(int fd);
  static std::string InUse(pid_t pid);
};

#endif
