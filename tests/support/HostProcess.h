#ifndef QLT507D_TESTS_INTEGRATION_HOSTPROCESS_H
#define QLT507D_TESTS_INTEGRATION_HOSTPROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <json/json.h>

#include "ChildProcess.h"

// The complete lines of a program's stdout (one still being written has no newline yet) as
// JSON objects; a line that is not one fails the test.
std::vector<Json::Value> JsonLines(const std::string& out);
// The lines of one "type".
std::vector<Json::Value> OfType(const std::vector<Json::Value>& lines, const std::string& type);

// qlt507d-host as a child process: started with the given arguments in `directory`, its
// stdout and stderr in files there, ended by its process id.
class HostProcess {
 public:
  static constexpr std::chrono::seconds kPatience = ChildProcess::kPatience;

  HostProcess(const std::vector<std::string>& arguments, const std::string& directory);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Its exit status (128 + signal if a signal ended it); -1 if it had not ended within the
  // patience, after which it is killed.
  int Wait();
  // Waits until `condition` holds, checking it every few milliseconds; false if it did not
  // within the patience or the program ended without it holding.
  bool WaitFor(const std::function<bool()>& condition);
  void Signal(int signal);
  bool Running();

  std::string Out() const;
  std::string Err() const;
  // stdout's lines as JSON objects (with --json); a line that is not JSON fails the test.
  std::vector<Json::Value> JsonLines() const;
  // The JSON lines of one "type".
  std::vector<Json::Value> Lines(const std::string& type) const;

  pid_t pid() const { return child_.pid(); }

  static std::string Program();
  static std::string Plugin();

 private:
  std::string out_path_;
  std::string err_path_;
  ChildProcess child_;
};

// Runs qlt507d-host to its end: the exit status, stdout and stderr.
struct HostRun {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<Json::Value> lines;  // stdout as JSON lines, with --json

  static HostRun Of(const std::vector<std::string>& arguments, const std::string& directory, bool json);
  // The JSON lines of one "type".
  std::vector<Json::Value> Lines(const std::string& type) const { return OfType(lines, type); }
};

// How many times `part` occurs in `text`.
int Occurrences(const std::string& text, const std::string& part);

#endif
