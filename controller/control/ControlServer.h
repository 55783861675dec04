#ifndef QOR_CONTROLLER_CONTROLSERVER_H
#define QOR_CONTROLLER_CONTROLSERVER_H

#include <memory>
#include <string>

class DeviceService;
class EventHub;

// The local control endpoint of a running host: HTTP/1.1 with JSON bodies on a Unix socket and,
// if asked, on a TCP address. Requests that reach a device are queued to its line
// (DeviceService::Submit) and answered when the line has run them.
class ControlServer {
 public:
  struct Settings {
    std::string socket_path;       // mode 0660; a stale socket is replaced, removed at Stop
    std::string tcp_host;          // a numeric address to serve on TCP as well; empty for none
    int tcp_port = 0;              // 0: one the kernel picks
    std::string token;             // when set, every request needs "Authorization: Bearer <token>"
    int line_deadline_ms = 30000;  // how long an answer waits for the line
    std::string store_path;        // the history file the charts and the CSV read
    int keep_alive_ms = 15000;     // between two comments on an idle event stream
  };

  // Watches the service's devices for the event stream from now on: made before its lines start.
  explicit ControlServer(DeviceService& service);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Opens the listeners and serves on a thread of its own; false with a one-line `error`.
  bool Start(const Settings& settings, std::string& error);
  // Closes the listeners and every connection; queued work that runs later answers no one.
  void Stop();
  // The TCP port served (for "HOST:0"), 0 without --listen.
  int TcpPort() const;

 private:
  class Impl;  // the listeners, the routes and their thread

  DeviceService& service_;
  std::unique_ptr<EventHub> events_;  // outlives the lines, whatever Start and Stop do
  std::unique_ptr<Impl> impl_;
};

#endif
