/*
 * Judges one snapshot of meter registers and returns a sentence for each problem, or an empty list
 * when the words agree. It first holds single words against a table of limits, then checks
 * relations between words, such as sums, power triangles and maxima. Tolerances allow for values
 * that were rounded separately.
 */
#include "PlausibleReadings.h"

#include <algorithm>
#include <cmath>

namespace {

struct Range {
  int word;
  int low, high;
  const char* name;
};

// Word offsets from address 10.
const Range kRanges[] = {
    {0, 2200, 2300, "Ua"},  {1, 2200, 2300, "Ub"},  {2, 2200, 2300, "Uc"},  {3, 3810, 3990, "Uab"},
    {4, 3810, 3990, "Ubc"}, {5, 3810, 3990, "Uca"}, {6, 1, 5000, "Ia"},     {7, 1, 5000, "Ib"},
    {8, 1, 5000, "Ic"},     {9, 1, 12000, "Pa"},    {10, 1, 12000, "Pb"},   {11, 1, 12000, "Pc"},
    {13, 0, 8000, "Qa"},    {14, 0, 8000, "Qb"},    {15, 0, 8000, "Qc"},    {18, 800, 1000, "PF"},
    {19, 4990, 5010, "F"},  {24, 0, 80, "THDUa"},   {25, 0, 80, "THDUb"},   {26, 0, 80, "THDUc"},
    {27, 0, 300, "THDIa"},  {28, 0, 300, "THDIb"},  {29, 0, 300, "THDIc"},  {34, 0, 50, "Uunb"},
    {35, 0, 1000, "Iunb"},  {36, 200, 500, "T"},    {38, 1, 10000, "CT"},   {39, 1, 10000, "PT"},
    {40, 1, 247, "Addr"},   {41, 0, 7, "Baud"},     {42, 0, 2, "Parity"},   {43, 0, 1, "Wiring"},
    {44, 1, 60, "DPeriod"}, {45, 1, 9999, "FW"},    {46, 0, 0, "reserved"}, {47, 0, 0, "reserved"},
};

}  // namespace

// The caller must supply at least 48 words, the first being address 10; the length cannot be
// checked here.
std::vector<std::string> PlausibleReadings::Problems(const std::uint16_t* w) {
  std::vector<std::string> found;
  auto complain = [&](const std::string& what) { found.push_back(what); };
  for (const auto& r : kRanges)
    if (w[r.word] < r.low || w[r.word] > r.high)
      complain(std::string(r.name) + " = " + std::to_string(w[r.word]) + " is outside " + std::to_string(r.low) + ".." +
               std::to_string(r.high));

  for (int p = 0; p < 3; ++p) {
    // Each phase is paired with the next, and phase 2 wraps round to 0. For phases 120 degrees
    // apart the line voltage is the root of a^2 + b^2 + ab: two words of 2200 give about 3810.5.
    double a = w[p], b = w[(p + 1) % 3];
    if (std::fabs(w[3 + p] - std::sqrt(a * a + b * b + a * b)) > 1.0)
      complain("line voltage " + std::to_string(p) + " does not follow its phase voltages");
    // Voltage is in 0.1 V and current in 0.01 A, so 2300 and 500 give 230 V * 5 A = 1150 VA.
    double apparent = w[p] / 10.0 * w[6 + p] / 100.0;
    if (std::fabs(std::hypot(w[9 + p], w[13 + p]) - apparent) > 2.0)
      complain("phase " + std::to_string(p) + ": P^2 + Q^2 differs from (U I)^2");
  }
  if (w[12] != w[9] + w[10] + w[11]) complain("P is not Pa + Pb + Pc");
  if (w[16] != w[13] + w[14] + w[15]) complain("Q is not Qa + Qb + Qc");
  double s = std::hypot(w[12], w[16]);
  if (std::fabs(w[17] - s) > 1.0) complain("S^2 differs from P^2 + Q^2");
  // The first test avoids a division by zero without load. PF is in thousandths: P = 900 and S =
  // 1000 give 900.
  if (w[17] > 0 && std::fabs(w[18] - 1000.0 * w[12] / w[17]) > 1.0) complain("PF is not P / S");
  if (w[30] > w[6] + w[7] + w[8]) complain("neutral current exceeds the sum of the phase currents");
  if (w[33] > w[31]) complain("present demand exceeds maximum demand");
  if (w[32] < std::max({w[6], w[7], w[8]})) complain("maximum demand current is below a present current");
  return found;
}
