#ifndef QLT507D_TESTS_CONTROL_CURL_H
#define QLT507D_TESTS_CONTROL_CURL_H

#include <string>
#include <vector>

// curl, the client a user reaches the control endpoint with, run as a child process.
struct CurlReply {
  int status = 0;  // the HTTP status; 0 when no answer came
  std::string content_type;
  std::string body;
  std::string error;  // what curl said on stderr
};

// `args`: curl's options and the URL; -sS, a time limit and the output capture are added.
CurlReply Curl(const std::vector<std::string>& args);

#endif
