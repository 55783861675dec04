/*
 * Opens the control endpoint's listening sockets and turns each accepted connection into an
 * HttpSession with the shared handler. OpenUnix and OpenTcp leave their acceptor listening on
 * success; Accept then starts a chain for each acceptor that is there, so it has to come after
 * them. A chain has one accept outstanding and renews itself from its own completion handler.
 * Those handlers hold plain references to this object and its acceptors, so it must outlive their
 * run on the io_context.
 */
#include "control/ControlListeners.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

std::string Errno(int e) { return std::strerror(e); }

// Whether a host is serving on the socket at `path`: a dead host's socket refuses.
bool Serving(const std::string& path, std::string& error) {
  // Tries a real connection, since the file alone does not tell a live host from a dead one. Only
  // ECONNREFUSED gives false; any other failure counts as serving, with its reason in `error`, so
  // that the caller leaves the file alone.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = Errno(errno);
    return true;
  }
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // Relies on the caller's length check: the path is shorter than sun_path, so the zeroed rest
  // terminates it.
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const int r = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Saved before close, which may change errno.
  const int e = errno;
  close(fd);
  if (r == 0) {
    error = "another host is serving on it";
    return true;
  }
  if (e == ECONNREFUSED) return false;
  error = Errno(e);
  return true;
}

}  // namespace

void ControlListeners::Accept() {
  if (unix_) Accept(*unix_);
  if (tcp_) Accept(*tcp_);
}

template <class Acceptor>
void ControlListeners::Accept(Acceptor& acceptor) {
  acceptor.async_accept([this, &acceptor](beast::error_code ec, typename Acceptor::protocol_type::socket socket) {
    // Closing the acceptor ends a waiting accept this way, and the chain stops.
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      using Socket = typename Acceptor::protocol_type::socket;
      std::make_shared<HttpSession<Socket> >(std::move(socket), handler_)->Read();
      Accept(acceptor);
      return;
    }
    // Out of descriptors or the like: try again a little later rather than at once.
    auto retry = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(100));
    // The handler holds `retry` itself; otherwise the timer would be destroyed at the end of this
    // block and its wait cancelled.
    retry->async_wait([this, &acceptor, retry](beast::error_code e) {
      if (!e) Accept(acceptor);
    });
  });
}

bool ControlListeners::OpenUnix(const std::string& path, std::string& error) {
  socket_path_ = path;
  const std::string name = "control socket " + path + ": ";
  // The terminating null needs a byte of its own: with Linux's 108-byte sun_path the longest path
  // is 107.
  if (path.empty() || path.size() >= sizeof(sockaddr_un().sun_path)) {
    error = name + "the path must be 1 to " + std::to_string(sizeof(sockaddr_un().sun_path) - 1) + " bytes";
    return false;
  }
  struct stat st;
  // lstat does not follow a symbolic link, so a link is refused as not a socket even if it points
  // to one.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = name + "exists and is not a socket";
      return false;
    }
    std::string why;
    if (Serving(path, why)) {
      error = name + why;
      return false;
    }
    // A host that died left it behind.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      error = name + "cannot remove the stale socket: " + Errno(errno);
      return false;
    }
  } else if (errno != ENOENT) {
    error = name + Errno(errno);
    return false;
  }
  const asio::local::stream_protocol::endpoint endpoint(path);
  beast::error_code ec;
  unix_.emplace(io_);
  unix_->open(endpoint.protocol(), ec);
  if (!ec) unix_->bind(endpoint, ec);
  if (ec) {
    error = name + ec.message();
    unix_.reset();
    return false;
  }
  socket_made_ = true;
  // Before listen: no one connects while the mode is still the umask's.
  if (chmod(path.c_str(), 0660) != 0 || lstat(path.c_str(), &st) != 0) {
    error = name + Errno(errno);
    return false;
  }
  // Device and inode together identify the file made here; Close compares them before it removes
  // the path.
  socket_dev_ = st.st_dev;
  socket_ino_ = st.st_ino;
  unix_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = name + ec.message();
    return false;
  }
  return true;
}

bool ControlListeners::OpenTcp(const std::string& host, int port, std::string& error) {
  const std::string name = "TCP " + host + ":" + std::to_string(port) + ": ";
  beast::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) {
    error = name + ec.message();
    return false;
  }
  const asio::ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  tcp_.emplace(io_);
  tcp_->open(endpoint.protocol(), ec);
  // Lets a restarted host bind the port while old connections linger in TIME_WAIT.
  if (!ec) tcp_->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) tcp_->bind(endpoint, ec);
  if (!ec) tcp_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = name + ec.message();
    tcp_.reset();
    return false;
  }
  return true;
}

void ControlListeners::Close() {
  beast::error_code ignored;
  if (unix_) unix_->close(ignored);
  if (tcp_) tcp_->close(ignored);
  // Only the socket this server made: another may have replaced it since.
  struct stat st;
  if (socket_made_ && lstat(socket_path_.c_str(), &st) == 0 && st.st_dev == socket_dev_ && st.st_ino == socket_ino_)
    unlink(socket_path_.c_str());
  socket_made_ = false;
}
