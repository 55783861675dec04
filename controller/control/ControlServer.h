#ifndef QOR_CONTROLLER_CONTROLSERVER_H
#define QOR_CONTROLLER_CONTROLSERVER_H

#include <memory>
#include <string>

class DeviceService;
struct HostOptions;

// The local control endpoint of a running host: HTTP/1.1 with JSON bodies on a Unix socket and,
// if asked, on a TCP address. Requests that reach a device are queued to its line
// (DeviceService::Submit) and answered when the line has run them.
class ControlServer {
 public:
  struct Settings {
    std::string socket_path;       // mode 0660; a stale socket is replaced, removed at Stop
    std::string listen;            // "HOST:PORT", empty for none
    std::string token;             // when set, every request needs "Authorization: Bearer <token>"
    int line_deadline_ms = 30000;  // how long an answer waits for the line
  };

  static const size_t kMaxBody = 64 * 1024;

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

  // The settings the command line asks for, the token read from its file.
  static bool SettingsFor(const HostOptions& options, Settings& settings, std::string& error);
  // The token file: read once, not readable or writable by others, one line of visible
  // characters. The token is never written anywhere.
  static bool ReadToken(const std::string& path, std::string& token, std::string& error);
  // "HOST:PORT" with HOST a numeric address ("[::1]" for IPv6) or "localhost".
  static bool ParseListen(const std::string& text, std::string& host, int& port, bool& loopback, std::string& error);
  // Compares in a time that depends only on `given`'s length.
  static bool SameToken(const std::string& given, const std::string& expected);

  class Impl;  // the listeners, the connections and their thread

 private:
  DeviceService& service_;
  std::unique_ptr<Impl> impl_;
};

#endif
