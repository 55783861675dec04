#ifndef QLT507D_TESTS_INTEGRATION_CHILDPROCESS_H
#define QLT507D_TESTS_INTEGRATION_CHILDPROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// A program a test starts: in a folder, stdin /dev/null, stdout to a descriptor or a file,
// stderr to a file, no signal blocked; reaped, waited for and killed by its process id.
class ChildProcess {
 public:
  // Generous: a loaded machine may be slow, and a working program never comes near it.
  static constexpr std::chrono::seconds kPatience{120};

  ChildProcess() = default;
  ~ChildProcess() { Kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // stdout goes to `out_fd` when it is 0 or more, else to the file `out_path`. Throws
  // std::runtime_error when the program cannot be started.
  void Start(std::vector<std::string> argv, const std::string& directory, int out_fd, const std::string& out_path,
             const std::string& err_path);

  bool Running();
  // The exit status (128 + signal if a signal ended it); -1 if it had not ended within the
  // patience, after which it is killed and the test fails with `err()`.
  int Wait(const std::function<std::string()>& err);
  // Waits until `condition` holds, checking it every few milliseconds; false if it did not
  // within the patience, or if the program ended without it (after `ended`, which takes in
  // what the program left).
  bool WaitFor(const std::function<bool()>& condition, const std::function<void()>& ended = nullptr);
  void Signal(int signal);
  // Ends it at once, if it still runs.
  void Kill();

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool running_ = false;
  int status_ = -1;
};

#endif
