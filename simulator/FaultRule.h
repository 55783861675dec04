#pragma once

#include <cstdint>
#include <string>

#include "SplitMix64.h"

// One --fault option: KIND[:every=N|:p=P|:first=N|:after=N][:fn=3|6|16][:unit=N].
// A rule counts the requests it matches (its function code, and for `echo` a write that would
// be answered normally) and says for each whether it fires.
class FaultRule {
 public:
  enum class Kind { Silent, Crc, Exception, Delay, Echo };

  // Throws std::invalid_argument with a message naming the mistake. `stream` tells the
  // probability draws of several rules apart.
  static FaultRule parse(const std::string& text, std::uint64_t seed, unsigned stream = 0);

  Kind kind() const { return kind_; }
  // The one unit the rule applies to; 0: every unit.
  int unit() const { return unit_; }

  bool matches(int function, bool normalWrite) const;

  // Counts a matching request and says whether the fault applies to it; false for a request
  // the rule does not match (which is not counted).
  bool fires(int function, bool normalWrite);

  static const char* name(Kind kind);

 private:
  enum class Selector { Always, Every, Probability, First, After };

  FaultRule(Kind kind, std::uint64_t seed);

  Kind kind_;
  Selector selector_ = Selector::Always;
  long n_ = 0;
  double p_ = 1.0;
  int function_ = 0;  // 0: any
  int unit_ = 0;      // 0: every unit
  long seen_ = 0;
  SplitMix64 random_;
};
