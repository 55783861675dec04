#include "FaultPlan.h"

bool FaultPlan::has(FaultRule::Kind kind) const
{
    for (const auto& rule : rules_)
        if (rule.kind() == kind)
            return true;
    return false;
}

std::optional<FaultRule::Kind> FaultPlan::select(int function, bool normalWrite)
{
    std::optional<FaultRule::Kind> chosen;
    for (auto& rule : rules_)
        if (rule.fires(function, normalWrite) && !chosen)
            chosen = rule.kind();
    return chosen;
}
