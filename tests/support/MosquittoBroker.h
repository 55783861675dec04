#ifndef QLT507D_TESTS_MQTT_MOSQUITTOBROKER_H
#define QLT507D_TESTS_MQTT_MOSQUITTOBROKER_H

#include <memory>
#include <string>

#include "ChildProcess.h"

// A Mosquitto broker for one test, on 127.0.0.1 and a port no one else uses, its
// configuration and log in `directory`. With `persistent`, it keeps retained messages and
// the sessions of clients that asked for one across a Stop and Start.
class MosquittoBroker {
 public:
  MosquittoBroker(const std::string& directory, bool persistent, const std::string& extra_config = "");
  ~MosquittoBroker();

  // Starts it (again, on the same port) and waits until it takes connections.
  void Start();
  // SIGTERM, and waits until it has ended (and saved what it keeps).
  void Stop();
  int port() const { return port_; }
  std::string Log() const;

 private:
  std::string directory_;
  std::string config_path_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

#endif
