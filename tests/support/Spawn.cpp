/*
 * Starts a program with posix_spawnp and translates the status that waitpid later gives for it.
 * The redirections, the folder and the signal mask are set up as spawn actions and attributes,
 * which take effect in the child and leave the test process as it was. The caller has to reap the
 * process it gets back.
 */
#include "Spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace {

// A descriptor wins over a path. A file is emptied if it exists, and is otherwise created for its
// owner alone.
void Redirect(posix_spawn_file_actions_t& actions, int target, int fd, const std::string& path) {
  if (fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, fd, target);
  } else {
    posix_spawn_file_actions_addopen(&actions, target, path.empty() ? "/dev/null" : path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
}

}  // namespace

pid_t Spawn(const SpawnOptions& options) {
  if (options.argv.empty()) throw std::runtime_error("no program to start");
  std::vector<std::string> argv = options.argv;
  std::vector<char*> cargv;
  // These pointers lead into the local argv strings, which must stay unchanged until the spawn
  // call returns.
  for (std::string& a : argv) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Actions run in the order they are added, so relative output paths below are resolved in this
  // folder.
  if (!options.directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  Redirect(actions, STDOUT_FILENO, options.out_fd, options.out_path);
  Redirect(actions, STDERR_FILENO, options.err_fd, options.err_path);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, cargv[0], &actions, &attributes, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp returns the error number itself and need not set errno.
  if (rc != 0) throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Meant for a process that has ended: exit code 3 gives 3, and death by SIGTERM (15) gives 143.
int ExitStatus(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}
