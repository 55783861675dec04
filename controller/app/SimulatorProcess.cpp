/*
 * Runs the simulator as a child process and talks to it through a pipe on its standard output.
 * Start makes a temporary folder, forks, and returns true only after the child has printed its
 * listening line and the link exists. Stop undoes this in turn: process, pipe, link, folder. It
 * also serves Start's later failures and the destructor, so each of its steps first checks whether
 * there is anything to undo.
 */
#include "app/SimulatorProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/ProgramDir.h"

namespace {

const char kListening[] = "qlt507d-sim: listening on ";
// How long the simulator may take to start, and to end after SIGTERM: generous, since a
// loaded machine can be slow, and never reached by a simulator that works.
const int kStartMs = 30000;
const int kStopMs = 10000;

// Polls every 10 ms instead of blocking, so that a child that does not end cannot hold the caller
// for much longer than wait_ms. ECHILD counts as gone, since there is then no such child left to
// wait for.
bool Reaped(pid_t pid, int wait_ms) {
  for (int waited = 0;; waited += 10) {
    int status;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (waited >= wait_ms) return false;
    usleep(10000);
  }
}

}  // namespace

SimulatorProcess::~SimulatorProcess() { Stop(); }

std::string SimulatorProcess::FindNextToSelf() { return BesideProgram({"../simulator/qlt507d-sim", "qlt507d-sim"}); }

bool SimulatorProcess::Start(const std::string& program, const std::vector<std::string>& extra, const sigset_t& mask,
                             std::string& error) {
  if (access(program.c_str(), X_OK) != 0) {
    error = program + ": " + std::strerror(errno);
    return false;
  }
  char dir[] = "/tmp/qlt507d-host.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    error = std::string("no temporary folder: ") + std::strerror(errno);
    return false;
  }
  // From here on Stop removes the folder, even when pipe2 or fork fails and no child exists.
  dir_ = dir;
  link_ = dir_ + "/meter";

  std::vector<std::string> args = {program, "--link", link_};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // The pointers refer into args, which must not change or go away before execv.
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copy dup2 makes as standard
  // output does not carry the flag.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return false;
  }
  if (pid == 0) {
    // Its own process group: a Ctrl-C at the terminal is the controller's to handle, and the
    // controller then stops the simulator itself.
    setpgid(0, 0);
    // An ignored signal stays ignored across exec, and a blocked one stays blocked, so both are
    // reset here.
    signal(SIGPIPE, SIG_DFL);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    dup2(pipe_fds[1], STDOUT_FILENO);
    execv(program.c_str(), argv.data());
    std::fprintf(stderr, "qlt507d-host: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  // While the parent held this end open, a child that died would never show as end of file in
  // ReadFirstLine.
  close(pipe_fds[1]);
  pid_ = pid;
  out_ = pipe_fds[0];

  std::string line;
  if (!ReadFirstLine(line, error)) {
    Stop();
    return false;
  }
  if (line.compare(0, sizeof kListening - 1, kListening) != 0) {
    error = "unexpected first line \"" + line + "\"";
    Stop();
    return false;
  }
  struct stat info;
  if (lstat(link_.c_str(), &info) != 0) {
    error = "no link at " + link_ + " after \"" + line + "\"";
    Stop();
    return false;
  }
  return true;
}

// Reads one byte at a time so as to take nothing beyond the first line. Only polls that bring no
// data count towards the limit: 300 of them, at 100 ms each, make up kStartMs.
bool SimulatorProcess::ReadFirstLine(std::string& line, std::string& error) {
  for (int waited = 0; waited < kStartMs;) {
    struct pollfd p = {out_, POLLIN, 0};
    const int r = poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) {
      waited += 100;
      continue;
    }
    char c;
    const ssize_t n = read(out_, &c, 1);
    if (n == 1) {
      if (c == '\n') return true;
      line += c;
      continue;
    }
    if (n == 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      // The child has been reaped and its id may be reused, so Stop must not signal it.
      pid_ = -1;
      error = WIFEXITED(status) ? "it exited with status " + std::to_string(WEXITSTATUS(status)) + " before listening"
                                : "it ended by signal " + std::to_string(WTERMSIG(status)) + " before listening";
      return false;
    }
    if (errno != EINTR) break;
  }
  error = "it did not say where it listens";
  return false;
}

void SimulatorProcess::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (!Reaped(pid_, kStopMs)) {
      kill(pid_, SIGKILL);
      Reaped(pid_, kStopMs);
    }
    pid_ = -1;
  }
  if (out_ >= 0) close(out_);
  out_ = -1;
  if (!dir_.empty()) {
    unlink(link_.c_str());  // the simulator removes it itself when it ends cleanly
    rmdir(dir_.c_str());
    dir_.clear();
  }
}
