#pragma once

#include <cstdint>
#include <string>

#include "SplitMix64.h"

// What a --fault rule does to the request it fires on (see `qlt507d-sim --help`).
enum class FaultKind { Silent, Crc, Exception, Delay, Echo };

// One --fault option: KIND[:every=N|:p=P|:first=N|:after=N][:fn=3|6|16][:unit=N].
// A rule counts the requests it matches (its function code, and for `echo` a write that would
// be answered normally) and says for each whether it fires.
class FaultRule {
 public:
  // Throws std::invalid_argument with a message naming the mistake. `stream` tells the
  // probability draws of several rules apart.
  static FaultRule Parse(const std::string& text, std::uint64_t seed, unsigned stream = 0);

  FaultKind Kind() const { return kind_; }
  // The one unit the rule applies to; 0: every unit.
  int Unit() const { return unit_; }

  bool Matches(int function, bool normal_write) const;

  // Counts a matching request and says whether the fault applies to it; false for a request
  // the rule does not match (which is not counted).
  bool Fires(int function, bool normal_write);

  static const char* Name(FaultKind kind);

 private:
  enum class Selector { Always, Every, Probability, First, After };

  FaultRule(FaultKind kind, std::uint64_t seed);

  FaultKind kind_;
  Selector selector_ = Selector::Always;
  long n_ = 0;
  double p_ = 1.0;
  int function_ = 0;  // 0: any
  int unit_ = 0;      // 0: every unit
  long seen_ = 0;
  SplitMix64 random_;
};
