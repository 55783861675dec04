#pragma once

#include <optional>
#include <vector>

#include "FaultRule.h"

// All --fault rules, in the order given. Every rule counts every request it matches, so each
// rule's pattern holds on its own; when several fire for one request, the first one given wins.
class FaultPlan {
public:
    void add(FaultRule rule) { rules_.push_back(rule); }
    bool empty() const { return rules_.empty(); }
    bool has(FaultRule::Kind kind) const;

    // `normalWrite`: the request is a 0x06 or 0x10 that would get its normal answer.
    std::optional<FaultRule::Kind> select(int function, bool normalWrite);

private:
    std::vector<FaultRule> rules_;
};
