#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FaultRule.h"

// All --fault rules, in the order given. Every rule counts every request it matches, so each
// rule's pattern holds on its own; when several fire for one request, the first one given wins.
class FaultPlan {
 public:
  // The rules of `texts` (each a --fault RULE, already checked) that apply to `unit`: those
  // naming it and those naming no unit. Each unit counts on its own, and its p= draws come
  // from its own `seed`.
  static FaultPlan ForUnit(const std::vector<std::string>& texts, int unit, std::uint64_t seed);

  void Add(FaultRule rule) { rules_.push_back(rule); }

  // `normalWrite`: the request is a 0x06 or 0x10 that would get its normal answer.
  std::optional<FaultKind> Select(int function, bool normal_write);

 private:
  std::vector<FaultRule> rules_;
};
