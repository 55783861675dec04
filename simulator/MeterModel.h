#pragma once

#include <array>
#include <cstdint>

#include "RegisterLayout.h"

// The readings of one three-phase meter as a pure function of a seed and the elapsed time: each
// quantity drifts along a slow sine (a few percent over minutes) plus small steps that change
// every few seconds, so two runs with the same seed read the same at the same moment.
class MeterModel {
 public:
  using Registers = std::array<std::uint16_t, RegisterLayout::kCount>;

  // The setting registers that mirror how the simulator is configured.
  struct Settings {
    int unit = 1;
    int baudCode = 3;
    int parityCode = 0;
  };

  MeterModel(std::uint64_t seed, Settings settings);

  // All 48 registers, `seconds` after start.
  Registers at(double seconds) const;

  // The meter's code for a baud rate (3 for 9600), or 3 for a rate it has no code for.
  static int baudCode(int baud);
  // The meter's code for N, E or O.
  static int parityCode(char parity);

 private:
  struct Drift {
    double amplitude;  // relative, or absolute where noted
    double period;     // s
    double phase;      // rad
    double at(double seconds) const;
  };

  // A small step in [-amplitude, amplitude] that holds for `period` seconds at a time.
  int step(unsigned channel, double seconds, double period, int amplitude) const;

  std::uint64_t seed_;
  Settings settings_;

  double voltage_[3];  // 0.1 V
  double current_[3];  // 0.01 A
  double cosPhi_[3];
  double thdU_[3];  // 0.1 %
  double thdI_[3];  // 0.1 %
  Drift voltageDrift_[3];
  Drift currentDrift_[3];
  Drift cosPhiDrift_[3];    // absolute
  Drift frequencyDrift_;    // absolute, 0.01 Hz
  Drift temperatureDrift_;  // absolute, 0.1 degC
  Drift demandDrift_;
  double meanPower_;                                                       // W, without drift
  double meanReactive_;                                                    // var, without drift
  double forwardStart_, reverseStart_, inductiveStart_, capacitiveStart_;  // 0.1 kWh / kvarh
  double hoursStart_;
};
