#include "FaultPlan.h"

FaultPlan FaultPlan::forUnit(const std::vector<std::string>& texts, int unit, std::uint64_t seed) {
  FaultPlan plan;
  unsigned stream = 0;
  for (const auto& text : texts) {
    FaultRule rule = FaultRule::parse(text, seed, stream++);
    if (rule.unit() == 0 || rule.unit() == unit) plan.add(rule);
  }
  return plan;
}

std::optional<FaultRule::Kind> FaultPlan::select(int function, bool normalWrite) {
  std::optional<FaultRule::Kind> chosen;
  for (auto& rule : rules_)
    if (rule.fires(function, normalWrite) && !chosen) chosen = rule.kind();
  return chosen;
}
