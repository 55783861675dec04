/*
 * Builds one unit's rules from the option texts, then picks a request's fault from them.
 */
#include "FaultPlan.h"

FaultPlan FaultPlan::ForUnit(const std::vector<std::string>& texts, int unit, std::uint64_t seed) {
  FaultPlan plan;
  unsigned stream = 0;
  for (const auto& text : texts) {
    // Skipped rules advance `stream` too, so a rule's number is its place in `texts`.
    FaultRule rule = FaultRule::Parse(text, seed, stream++);
    if (rule.Unit() == 0 || rule.Unit() == unit) plan.Add(rule);
  }
  return plan;
}

std::optional<FaultKind> FaultPlan::Select(int function, bool normal_write) {
  std::optional<FaultKind> chosen;
  for (auto& rule : rules_)
    if (rule.Fires(function, normal_write) && !chosen) chosen = rule.Kind();
  return chosen;
}
