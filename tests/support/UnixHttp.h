#ifndef QLT507D_TESTS_CONTROL_UNIXHTTP_H
#define QLT507D_TESTS_CONTROL_UNIXHTTP_H

#include <string>

// One kept-alive HTTP/1.1 connection to a Unix socket, one request at a time: what shows
// which answer a connection gets for which request.
class UnixHttp {
 public:
  struct Reply {
    int status = 0;
    std::string body;
  };

  // Throws std::runtime_error when nothing listens at `path`.
  explicit UnixHttp(const std::string& path);
  ~UnixHttp();
  UnixHttp(const UnixHttp&) = delete;
  UnixHttp& operator=(const UnixHttp&) = delete;

  // Throws std::runtime_error when the connection closes before the whole answer came.
  Reply Send(const std::string& method, const std::string& target, const std::string& body = "");

 private:
  int fd_ = -1;
  std::string pending_;  // bytes read past the last answer
};

#endif
