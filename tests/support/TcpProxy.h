#ifndef QLT507D_TESTS_MQTT_TCPPROXY_H
#define QLT507D_TESTS_MQTT_TCPPROXY_H

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// Passes TCP connections from a port of its own on 127.0.0.1 to `target_port`, so that a test
// can lose what a client sends and then break its connection, while the server stays up.
class TcpProxy {
 public:
  explicit TcpProxy(int target_port);
  ~TcpProxy();
  int port() const { return port_; }
  // From now on what the clients send goes nowhere; the server's answers still come back.
  void Hold();
  // Closes every connection; the next ones pass again.
  void Drop();

 private:
  void Run();

  int target_port_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  bool hold_ = false;
  bool drop_ = false;
  bool stop_ = false;
  std::vector<std::pair<int, int> > pairs_;  // client, server
};

#endif
