#ifndef QLT507D_TESTS_SUPPORT_SPAWN_H
#define QLT507D_TESTS_SUPPORT_SPAWN_H

#include <sys/types.h>

#include <string>
#include <vector>

// How a test starts a program: stdin from /dev/null, stdout and stderr each to a descriptor or
// to a file of their own, in a folder, with no signal blocked whatever the test's threads block.
struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0]: a path, or a name looked up on PATH
  std::string directory;          // empty: the test's own
  int out_fd = -1;                // stdout: this descriptor, else the file out_path
  std::string out_path;           // (empty: /dev/null)
  int err_fd = -1;                // stderr: the same
  std::string err_path;
};

// Starts it and returns its process id; throws std::runtime_error when it cannot.
pid_t Spawn(const SpawnOptions& options);

// What waitpid's status says of how a program ended: its exit status, or 128 + the signal.
int ExitStatus(int wait_status);

#endif
