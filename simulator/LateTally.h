#pragma once

#include <string>

// How late paced requests came after the end of the line's silence, for the line printed at
// exit: "qlt507d-sim: paced requests N, late after silence: total T us, max M us".
class LateTally {
 public:
  void Record(long late_us);

  long Requests() const { return requests_; }
  std::string Summary() const;

 private:
  long requests_ = 0;
  long long total_us_ = 0;
  long max_us_ = 0;
};
