#pragma once

#include <chrono>
#include <string>
#include <vector>

// Runs a program to its end (stdin empty, stdout and stderr captured together). One that is
// still running after `patience` is killed (status 128 + SIGKILL), so a program that should
// have ended fails its test instead of hanging it.
class ProgramRun {
 public:
  explicit ProgramRun(const std::vector<std::string>& argv, std::chrono::seconds patience = std::chrono::seconds(20));

  int Status() const { return status_; }  // exit status, or 128 + signal
  const std::string& Output() const { return output_; }

 private:
  int status_ = -1;
  std::string output_;
};
