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

  const std::string& serverPath() const { return serverPath_; }
  const std::string& clientPath() const { return clientPath_; }

 private:
  void run();

  int masterA_ = -1, slaveA_ = -1;
  int masterB_ = -1, slaveB_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::string serverPath_, clientPath_;
  std::thread thread_;
};
