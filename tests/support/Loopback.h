#ifndef QLT507D_TESTS_SUPPORT_LOOPBACK_H
#define QLT507D_TESTS_SUPPORT_LOOPBACK_H

#include <netinet/in.h>

// 127.0.0.1 at `port` (0: whichever the kernel gives).
sockaddr_in Loopback(int port);

// A TCP socket listening on 127.0.0.1 at a port the kernel chose, which `port` gets: no other
// test can hold it. Throws std::runtime_error when there is none.
int ListenOnLoopback(int& port);

#endif
