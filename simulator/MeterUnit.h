#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "FaultPlan.h"
#include "MeterModel.h"
#include "RegisterBank.h"

// One unit id the simulator answers to: a meter with its own drifting readings, its own
// registers and its own faults, whatever the other units on the line do.
class MeterUnit {
 public:
  MeterUnit(std::uint64_t seed, MeterModel::Settings settings, FaultPlan faults,
            const std::vector<std::pair<int, std::uint16_t>>& presets);

  const MeterModel& Model() const { return model_; }
  RegisterBank& Bank() { return bank_; }
  FaultPlan& Faults() { return faults_; }

  // The seed of unit `id` when `lowest` is the lowest unit served: the lowest keeps --seed,
  // so a simulator of one unit reads as it always did.
  static std::uint64_t SeedOf(std::uint64_t seed, int id, int lowest) {
    return seed + static_cast<std::uint64_t>(id - lowest);
  }

 private:
  MeterModel model_;
  RegisterBank bank_;
  FaultPlan faults_;
};
