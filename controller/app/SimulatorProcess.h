#ifndef QOR_CONTROLLER_SIMULATORPROCESS_H
#define QOR_CONTROLLER_SIMULATORPROCESS_H

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

// qlt507d-sim as a child process for --simulate: started on a pseudo-terminal whose path is a
// symbolic link in a fresh temporary folder, and stopped by its process id.
class SimulatorProcess {
 public:
  SimulatorProcess() = default;
  ~SimulatorProcess();
  SimulatorProcess(const SimulatorProcess&) = delete;
  SimulatorProcess& operator=(const SimulatorProcess&) = delete;

  // Starts `program` with --link and `extra` arguments and waits for its "listening on" line;
  // the child gets `mask` as its signal mask. False with the reason.
  bool Start(const std::string& program, const std::vector<std::string>& extra, const sigset_t& mask,
             std::string& error);
  // SIGTERM, and SIGKILL if it has not ended after a while; removes the temporary folder.
  void Stop();

  // The path a client opens: the link, which the simulator keeps pointing at its pty.
  const std::string& LinkPath() const { return link_; }
  pid_t Pid() const { return pid_; }

  // qlt507d-sim beside this program's build: ../simulator/qlt507d-sim, or in the same folder.
  static std::string FindNextToSelf();

 private:
  bool ReadFirstLine(std::string& line, std::string& error);

  pid_t pid_ = -1;
  int out_ = -1;
  std::string dir_;
  std::string link_;
};

#endif
