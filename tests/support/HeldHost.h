#ifndef QLT507D_TESTS_INTEGRATION_HELDHOST_H
#define QLT507D_TESTS_INTEGRATION_HELDHOST_H

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "ChildProcess.h"

// qlt507d-host with --json whose stdout is a pipe the test keeps full: the program stops at its
// first JSON line (for a device without a cached record, the line of its first poll) until
// Release(). Whatever that poll did (the read, the round it stored) is done by then, and
// nothing after it (control requests, the next poll) has started. stderr goes to a file.
//
//   HeldHost host(args, dir);
//   ... wait for the first round in the store, change the line ...
//   host.Release();
class HeldHost {
 public:
  HeldHost(const std::vector<std::string>& arguments, const std::string& directory);
  ~HeldHost();
  HeldHost(const HeldHost&) = delete;
  HeldHost& operator=(const HeldHost&) = delete;

  // Empties the pipe and keeps it empty from now on: the program goes on.
  void Release();

  // As HostProcess: the exit status, or -1 (and killed) after ChildProcess::kPatience.
  int Wait();
  bool WaitFor(const std::function<bool()>& condition);
  void Signal(int signal);
  bool Running();

  std::string Err() const;
  // The complete JSON lines of one "type" written so far; a line that is not JSON fails the test.
  std::vector<Json::Value> Lines(const std::string& type) const;

 private:
  void Drain();

  std::string err_path_;
  int read_end_ = -1;
  size_t filler_ = 0;  // bytes put in the pipe to fill it, ahead of the program's output
  ChildProcess child_;
  std::thread drain_;
  mutable std::mutex mutex_;
  std::string out_;  // what the program wrote, after the filler
};

#endif
