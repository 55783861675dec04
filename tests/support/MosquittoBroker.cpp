/*
 * Writes a broker configuration once, then starts and stops the broker as a child process. The
 * port is picked in the constructor and kept in the file, so a restart serves the same address.
 * Starting returns only after a trial connection succeeds, so a client can connect straight away.
 */
#include "MosquittoBroker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "Loopback.h"

namespace {

// A port the kernel handed out just now and no one listens on.
int FreePort() {
  int port = 0;
  close(ListenOnLoopback(port));
  return port;
}

// A completed connect is enough; the connection is closed again without a word of MQTT.
bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = Loopback(port);
  const bool ok = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

}  // namespace

MosquittoBroker::MosquittoBroker(const std::string& directory, bool persistent, const std::string& extra_config)
    : directory_(directory), config_path_(directory + "/mosquitto.conf"), port_(FreePort()) {
  std::ofstream config(config_path_);
  config << "listener " << port_ << " 127.0.0.1\n";
  // The default gives way when the extra text mentions the option itself, so the file doesn't set
  // it twice.
  if (extra_config.find("allow_anonymous") == std::string::npos) config << "allow_anonymous true\n";
  // Started as root, the broker would change to its own user, who may not enter the folder.
  if (geteuid() == 0) config << "user root\n";
  config << "log_dest file " << directory_ << "/mosquitto.log\n";
  config << "log_type all\n";
  if (persistent) {
    config << "persistence true\n";
    config << "persistence_location " << directory_ << "/\n";
  }
  config << extra_config;
  // Closing flushes the text to disk, which must happen before the broker reads it.
  config.close();
  Start();
}

MosquittoBroker::~MosquittoBroker() {
  if (process_) process_->Kill();
}

void MosquittoBroker::Start() {
  process_.reset(new ChildProcess);
  process_->Start({"/usr/sbin/mosquitto", "-c", config_path_}, directory_, -1, directory_ + "/mosquitto.out",
                  directory_ + "/mosquitto.err");
  const auto deadline = std::chrono::steady_clock::now() + ChildProcess::kPatience;
  while (!Accepts(port_)) {
    // A broker that has ended, say over a bad configuration line, is noticed within about 10 ms
    // instead of after the whole patience.
    if (!process_->Running() || std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("mosquitto did not start on port " + std::to_string(port_) + ":\n" + Log());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void MosquittoBroker::Stop() {
  if (!process_) return;
  // SIGTERM lets the broker shut down in order and write its persistent state; the destructor's
  // kill gives it no such chance.
  process_->Signal(SIGTERM);
  process_->Wait([this] { return Log(); });
  // With no process left, a second Stop does nothing and Start can make a new one.
  process_.reset();
}

std::string MosquittoBroker::Log() const {
  std::ostringstream text;
  for (const char* name : {"/mosquitto.err", "/mosquitto.log"}) {
    std::ifstream in(directory_ + name);
    text << in.rdbuf();
  }
  return text.str();
}
