#pragma once

#include <string>

// How late paced requests came after the end of the line's silence, for the line printed at
// exit: "qlt507d-sim: paced requests N, late after silence: total T us, max M us".
class LateTally {
 public:
  void record(long lateUs);

  long requests() const { return requests_; }
  std::string summary() const;

 private:
  long requests_ = 0;
  long long totalUs_ = 0;
  long maxUs_ = 0;
};
