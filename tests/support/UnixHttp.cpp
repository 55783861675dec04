/*
 * Sends a request over a Unix stream socket and blocks until its whole answer has arrived. Bytes
 * are gathered in pending_, which outlives each call, so whatever follows one answer is kept for
 * the next Send.
 */
#include "UnixHttp.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

UnixHttp::UnixHttp(const std::string& path) {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // The destructor does not run when the constructor throws, so the socket is closed here.
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("nothing listens at " + path);
  }
}

UnixHttp::~UnixHttp() { close(fd_); }

UnixHttp::Reply UnixHttp::Send(const std::string& method, const std::string& target, const std::string& body) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!body.empty())
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    throw std::runtime_error("the request was not sent");
  std::string& answer = pending_;
  char buffer[4096];
  for (;;) {
    const size_t head = answer.find("\r\n\r\n");
    if (head != std::string::npos) {
      const size_t at = answer.find("Content-Length: ");
      // A match beyond the header's end belongs to the body or a later answer, so the length is
      // then 0.
      const size_t length = at == std::string::npos || at > head ? 0 : std::stoul(answer.substr(at + 16));
      // With the blank line at 34 and a length of 5, the answer is complete at 34 + 4 + 5 = 43
      // bytes.
      if (answer.size() >= head + 4 + length) {
        Reply reply;
        reply.status = std::stoi(answer.substr(answer.find(' ') + 1));
        reply.body = answer.substr(head + 4, length);
        answer.erase(0, head + 4 + length);
        return reply;
      }
    }
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) throw std::runtime_error("the connection closed before the answer");
    answer.append(buffer, static_cast<size_t>(n));
  }
}
