/*
 * Fills the bank with the readings at time zero, then writes the presets over them, which pins
 * them.
 */
#include "MeterUnit.h"

MeterUnit::MeterUnit(std::uint64_t seed, MeterModel::Settings settings, FaultPlan faults,
                     const std::vector<std::pair<int, std::uint16_t>>& presets)
    : model_(seed, settings), faults_(std::move(faults)) {
  bank_.Follow(model_.At(0.0));
  for (const auto& preset : presets) bank_.Write(preset.first, {preset.second});
}
