/*
 * Keeps the count, sum and maximum of the lateness in microseconds; all are 0 before the first
 * Record.
 */
#include "LateTally.h"

#include <algorithm>

void LateTally::Record(long late_us) {
  ++requests_;
  total_us_ += late_us;
  max_us_ = std::max(max_us_, late_us);
}

std::string LateTally::Summary() const {
  return "qlt507d-sim: paced requests " + std::to_string(requests_) + ", late after silence: total " +
         std::to_string(total_us_) + " us, max " + std::to_string(max_us_) + " us";
}
