/*
 * Runs the host program as a child process whose stdout and stderr go to files, so that a test can
 * read its output while it is still running. The constructor starts the child, Running() collects
 * its exit status once it has ended, and Wait() and WaitFor() call Running() in a loop until a
 * deadline. Output is read afresh from the files at each call, which lets a condition given to
 * WaitFor() see new lines arrive. HostRun::Of() does the whole sequence for a run that ends by
 * itself.
 */
#include "HostProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

// POSIX leaves the declaration of environ to the program. It is handed to posix_spawn so that the
// child gets the test's environment.
extern char** environ;

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Folds both ways of ending into one number, as shells do: exit(2) gives 2, death by SIGKILL (9)
// gives 137.
int Decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

std::string HostProcess::Program() { return QLT507D_HOST_PROGRAM; }
std::string HostProcess::Plugin() { return QLT507D_PLUGIN; }

// The object's address in the file names keeps apart the output of hosts that are alive together
// in one directory. A later object at the same address reuses the names, and O_TRUNC below empties
// the files first.
HostProcess::HostProcess(const std::vector<std::string>& arguments, const std::string& directory)
    : out_path_(directory + "/host-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".out"),
      err_path_(directory + "/host-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".err") {
  std::vector<std::string> argv{Program()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> cargv;
  // These pointers go into the strings of `argv`, so nothing may be added to or changed in it from
  // here until the spawn.
  for (std::string& a : argv) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the order added, so the output files are opened after the change of
  // directory: `directory` has to be an absolute path.
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  // The child starts with no signal blocked, whatever the test's own mask is, so that Signal()
  // reaches it.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, &attributes, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself, so the text comes from `rc` and not from errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  running_ = true;
}

HostProcess::~HostProcess() {
  if (!running_) return;
  // A test that leaves early must not leave a host behind; waitpid then collects the killed child
  // so that no zombie remains.
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
}

bool HostProcess::Running() {
  if (!running_) return false;
  int status = 0;
  // WNOHANG returns 0 at once while the child runs. An ended child can be collected only once, so
  // its status is kept in `status_` and `running_` turns false, after which pid_ is not used
  // again.
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    running_ = false;
    status_ = Decode(status);
  }
  return running_;
}

int HostProcess::Wait() {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (Running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "qlt507d-host did not end; stderr:\n" << Err();
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      running_ = false;
      // -1 is a value Decode() does not give for an ended child, so a test comparing the status
      // fails as well.
      status_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

bool HostProcess::WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    if (condition()) return true;
    // A program that ended cannot make the condition come true any more: one last look.
    if (!Running()) return condition();
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void HostProcess::Signal(int signal) {
  if (running_) kill(pid_, signal);
}

std::string HostProcess::Out() const { return ReadFile(out_path_); }
std::string HostProcess::Err() const { return ReadFile(err_path_); }

std::vector<Json::Value> HostProcess::JsonLines() const {
  std::vector<Json::Value> lines;
  std::istringstream in(Out());
  Json::CharReaderBuilder builder;
  for (std::string line; std::getline(in, line);) {
    // A line still being written has no newline yet and is not returned by getline... unless
    // it is the last: only lines that end in a newline count.
    if (in.eof()) break;
    Json::Value value;
    std::string errors;
    std::istringstream one(line);
    if (!Json::parseFromStream(builder, one, &value, &errors) || !value.isObject()) {
      ADD_FAILURE() << "not a JSON line on stdout: " << line;
      continue;
    }
    lines.push_back(value);
  }
  return lines;
}

std::vector<Json::Value> HostProcess::Lines(const std::string& type) const {
  std::vector<Json::Value> lines;
  for (const Json::Value& line : JsonLines())
    if (line["type"].asString() == type) lines.push_back(line);
  return lines;
}

HostRun HostRun::Of(const std::vector<std::string>& arguments, const std::string& directory, bool json) {
  HostProcess host(arguments, directory);
  HostRun run;
  // Wait first: the output is complete only after the program has ended.
  run.status = host.Wait();
  run.out = host.Out();
  run.err = host.Err();
  // Only for runs with --json, since JsonLines() reports a test failure for any other text on
  // stdout.
  if (json) run.lines = host.JsonLines();
  return run;
}

int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  // Counts without overlap: "aa" occurs once in "aaa". `part` must not be empty, or the search
  // would never move on.
  for (std::string::size_type at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}
