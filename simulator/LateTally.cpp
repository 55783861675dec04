#include "LateTally.h"

#include <algorithm>

void LateTally::record(long lateUs) {
  ++requests_;
  totalUs_ += lateUs;
  maxUs_ = std::max(maxUs_, lateUs);
}

std::string LateTally::summary() const {
  return "qlt507d-sim: paced requests " + std::to_string(requests_) + ", late after silence: total " +
         std::to_string(totalUs_) + " us, max " + std::to_string(maxUs_) + " us";
}
