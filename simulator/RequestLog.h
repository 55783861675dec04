#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "Request.h"

// The --log file: one line per request received, flushed at once, for tests to compare with
// what a master stored:
//   <seq> unit=<u> fn=<f> addr=<a> count=<n> outcome=<o>[ late_us=<l>][ words=<w0>,...][ values=<v0>,...]
class RequestLog {
 public:
  // An empty path records nothing. Throws std::runtime_error if the file does not open.
  explicit RequestLog(const std::string& path);
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // `words`: the words a read answer carries, or null. `lateUs`: how late a paced request
  // came after the line's silence, or -1 when not paced.
  void Record(long sequence, const Request& request, const char* outcome, const std::uint16_t* words,
              long late_us = -1);

 private:
  std::FILE* file_ = nullptr;
};
