#ifndef QOR_CONTROLLER_CONTROL_CONTROLLISTENERS_H
#define QOR_CONTROLLER_CONTROL_CONTROLLISTENERS_H

#include <sys/types.h>

#include <string>

#include <boost/asio.hpp>
#include <boost/optional.hpp>

#include "control/HttpSession.h"

// Where the control endpoint takes its connections: a Unix socket (mode 0660; a socket a host
// that died left behind is replaced, one another host serves is not) and, if asked, a TCP
// address. Each connection is a session that hands its requests to `handler`.
class ControlListeners {
 public:
  ControlListeners(boost::asio::io_context& io, HttpHandler handler) : io_(io), handler_(std::move(handler)) {}

  // False with a one-line `error`.
  bool OpenUnix(const std::string& path, std::string& error);
  // `host`: a numeric address; `port` 0 for one the kernel picks.
  bool OpenTcp(const std::string& host, int port, std::string& error);
  // Takes connections from now on, on the io_context's thread.
  void Accept();
  // Closes the listeners and removes the socket file, if it is still the one made here.
  void Close();
  int TcpPort() const { return tcp_ ? tcp_->local_endpoint().port() : 0; }

 private:
  template <class Acceptor>
  void Accept(Acceptor& acceptor);

  boost::asio::io_context& io_;
  const HttpHandler handler_;
  boost::optional<boost::asio::local::stream_protocol::acceptor> unix_;
  boost::optional<boost::asio::ip::tcp::acceptor> tcp_;
  std::string socket_path_;
  bool socket_made_ = false;
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
};

#endif
