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
    int baud_code = 3;
    int parity_code = 0;
  };

  MeterModel(std::uint64_t seed, Settings settings);

  // All 48 registers, `seconds` after start.
  Registers At(double seconds) const;

  // The meter's code for a baud rate (3 for 9600), or 3 for a rate it has no code for.
  static int BaudCode(int baud);
  // The meter's code for N, E or O.
  static int ParityCode(char parity);

 private:
  struct Drift {
    double amplitude;  // relative, or absolute where noted
    double period;     // s
    double phase;      // rad
    double At(double seconds) const;
  };

  // A small step in [-amplitude, amplitude] that holds for `period` seconds at a time.
  int Step(unsigned channel, double seconds, double period, int amplitude) const;

  std::uint64_t seed_;
  Settings settings_;

  double voltage_[3];  // 0.1 V
  double current_[3];  // 0.01 A
  double cos_phi_[3];
  double thd_u_[3];  // 0.1 %
  double thd_i_[3];  // 0.1 %
  Drift voltage_drift_[3];
  Drift current_drift_[3];
  Drift cos_phi_drift_[3];   // absolute
  Drift frequency_drift_;    // absolute, 0.01 Hz
  Drift temperature_drift_;  // absolute, 0.1 degC
  Drift demand_drift_;
  double mean_power_;                                                          // W, without drift
  double mean_reactive_;                                                       // var, without drift
  double forward_start_, reverse_start_, inductive_start_, capacitive_start_;  // 0.1 kWh / kvarh
  double hours_start_;
};
