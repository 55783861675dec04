#pragma once

#include <string>
#include <thread>

// Two pseudo-terminal pairs whose masters are joined by a thread, so that both ends of the
// "line" have a path: libmodbus opens serverPath() (slave of pair A), a client opens
// clientPath() (slave of pair B). Both slaves are raw, and the bridge keeps its own descriptor
// of each slave open, so a master never sees a hang-up while no program has that side open.
class PtyBridge {
 public:
  PtyBridge();  // throws std::system_error
  ~PtyBridge();
  PtyBridge(const PtyBridge&) = delete;
  PtyBridge& operator=(const PtyBridge&) = delete;

  const std::string& ServerPath() const { return server_path_; }
  const std::string& ClientPath() const { return client_path_; }

 private:
  void Run();

  int master_a_ = -1, slave_a_ = -1;
  int master_b_ = -1, slave_b_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::string server_path_, client_path_;
  std::thread thread_;
};
