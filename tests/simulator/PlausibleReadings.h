#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What a person reading a three-phase meter's 48 registers (addresses 10 to 57) would accept:
// each word in its range, totals equal to their phases, S^2 = P^2 + Q^2 within rounding.
class PlausibleReadings {
 public:
  // One message per broken rule; empty when the readings are plausible.
  static std::vector<std::string> Problems(const std::uint16_t* words);
  static std::vector<std::string> Problems(const std::vector<std::uint16_t>& words) { return Problems(words.data()); }
};
