/*
 * Starts a program and follows it until it has ended and been reaped. Start sets running_, which
 * stays true until Running or Kill collects the child with waitpid; after that the pid may belong
 * to another process, so Signal and Kill do nothing. Wait and WaitFor both poll through Running
 * and give up after kPatience.
 */
#include "ChildProcess.h"

#include <signal.h>
#include <sys/wait.h>

#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "Spawn.h"

void ChildProcess::Start(std::vector<std::string> argv, const std::string& directory, int out_fd,
                         const std::string& out_path, const std::string& err_path) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.directory = directory;
  options.out_fd = out_fd;
  options.out_path = out_path;
  options.err_path = err_path;
  pid_ = Spawn(options);
  running_ = true;
}

bool ChildProcess::Running() {
  if (!running_) return false;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is alive, so the status is stored only once it
  // has ended.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    running_ = false;
    status_ = ExitStatus(status);
  }
  return running_;
}

int ChildProcess::Wait(const std::function<std::string()>& err) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (Running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "process " << pid_ << " did not end; stderr:\n" << err();
      Kill();
      // Kill discards the exit status, so -1 marks a forced end here.
      status_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

bool ChildProcess::WaitFor(const std::function<bool()>& condition, const std::function<void()>& ended) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    if (condition()) return true;
    // A program that ended cannot make the condition come true any more: one last look.
    if (!Running()) {
      if (ended) ended();
      return condition();
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::Signal(int signal) {
  if (running_) kill(pid_, signal);
}

void ChildProcess::Kill() {
  if (!running_) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // Blocks until the killed child is reaped, leaving no zombie.
  waitpid(pid_, &status, 0);
  running_ = false;
}
