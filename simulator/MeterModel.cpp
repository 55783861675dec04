/*
 * Turns a seed into mean values once, in the constructor, and computes a whole register image from
 * them for the moment asked. At() adds sine drifts and hashed steps, rounds voltage and current to
 * words, and works out power, line voltage, unbalance and neutral current from those words.
 * Energy, hours and maxima come from the undrifted means instead. Nothing changes after
 * construction, so moments may be asked for in whatever order.
 */
#include "MeterModel.h"

#include <algorithm>
#include <cmath>

#include "SplitMix64.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Clamps before the cast, so a negative value reads 0 and one above 65535 stays at 65535 instead
// of wrapping.
std::uint16_t ToWord(double value) { return static_cast<std::uint16_t>(std::clamp(std::lround(value), 0L, 65535L)); }

// Low 16 bits of a counter that only ever grows.
std::uint16_t CounterWord(double value) {
  // The value must not be negative, as the conversion to unsigned is undefined then. 65540.7
  // becomes 65540 and reads 4.
  return static_cast<std::uint16_t>(static_cast<std::uint64_t>(std::floor(value)) & 0xFFFFu);
}

// Largest deviation from the mean, in 0.1 % of the mean.
double Unbalance(double a, double b, double c) {
  double mean = (a + b + c) / 3.0;
  if (mean <= 0.0) return 0.0;
  double deviation = std::max({std::fabs(a - mean), std::fabs(b - mean), std::fabs(c - mean)});
  return 1000.0 * deviation / mean;
}

// Step channels: one per quantity and phase, so that steps do not all change at once.
enum Channel : unsigned { kVoltage = 0, kCurrent = 3, kThdU = 6, kThdI = 9, kFrequency = 12 };

}  // namespace

double MeterModel::Drift::At(double seconds) const { return amplitude * std::sin(kTwoPi * seconds / period + phase); }

MeterModel::MeterModel(std::uint64_t seed, Settings settings) : seed_(seed), settings_(settings) {
  // Each draw moves the generator on, so adding, removing or reordering draws changes the later
  // values of the same seed.
  SplitMix64 rng(seed);
  mean_power_ = 0.0;
  mean_reactive_ = 0.0;
  for (int p = 0; p < 3; ++p) {
    voltage_[p] = 2250.0 + rng.Uniform(-12.0, 12.0);
    current_[p] = rng.Uniform(800.0, 3200.0);
    cos_phi_[p] = rng.Uniform(0.86, 0.96);
    thd_u_[p] = rng.Uniform(15.0, 35.0);
    thd_i_[p] = rng.Uniform(40.0, 120.0);
    voltage_drift_[p] = {0.01, rng.Uniform(240.0, 600.0), rng.Uniform(0.0, kTwoPi)};
    current_drift_[p] = {0.05, rng.Uniform(120.0, 480.0), rng.Uniform(0.0, kTwoPi)};
    cos_phi_drift_[p] = {0.01, rng.Uniform(300.0, 900.0), rng.Uniform(0.0, kTwoPi)};
    double apparent = voltage_[p] / 10.0 * current_[p] / 100.0;
    mean_power_ += apparent * cos_phi_[p];
    mean_reactive_ += apparent * std::sqrt(1.0 - cos_phi_[p] * cos_phi_[p]);
  }
  frequency_drift_ = {4.0, rng.Uniform(180.0, 420.0), rng.Uniform(0.0, kTwoPi)};
  temperature_drift_ = {20.0, rng.Uniform(900.0, 1800.0), rng.Uniform(0.0, kTwoPi)};
  demand_drift_ = {0.02, rng.Uniform(600.0, 1200.0), rng.Uniform(0.0, kTwoPi)};
  forward_start_ = rng.Uniform(0.0, 65536.0);
  reverse_start_ = rng.Uniform(0.0, 2000.0);
  inductive_start_ = rng.Uniform(0.0, 65536.0);
  capacitive_start_ = rng.Uniform(0.0, 2000.0);
  hours_start_ = rng.Uniform(100.0, 20000.0);
}

int MeterModel::Step(unsigned channel, double seconds, double period, int amplitude) const {
  std::uint64_t key = seed_ * 0x9E3779B97F4A7C15ull + channel;
  // Shifts each channel's step boundaries by up to 0.999 of a period. With period 20 and offset 5,
  // slot 0 lasts until second 15 and slot 1 until second 35.
  double offset = static_cast<double>(SplitMix64::Mix(key) % 1000u) / 1000.0 * period;
  auto slot = static_cast<std::uint64_t>(std::floor((seconds + offset) / period));
  std::uint64_t h = SplitMix64::Mix(SplitMix64::Mix(key ^ 0x5DEECE66Dull) ^ slot);
  // An amplitude of 3 takes the remainder of 7, 0 to 6, and shifts it to -3 to 3.
  return static_cast<int>(h % static_cast<std::uint64_t>(2 * amplitude + 1)) - amplitude;
}

MeterModel::Registers MeterModel::At(double t) const {
  using L = RegisterLayout;
  Registers r{};

  double u[3], i[3], cos_phi[3];
  for (unsigned p = 0; p < 3; ++p) {
    double volts = voltage_[p] * (1.0 + voltage_drift_[p].At(t)) + Step(kVoltage + p, t, 20.0, 3);
    r[L::Ua + p] = ToWord(std::clamp(volts, 2200.0, 2300.0));
    double amps = current_[p] * (1.0 + current_drift_[p].At(t)) * (1.0 + Step(kCurrent + p, t, 15.0, 10) / 1000.0);
    r[L::Ia + p] = ToWord(amps);
    // Taken back from the rounded words, so that power agrees with the voltage and current a
    // client reads.
    u[p] = r[L::Ua + p] / 10.0;
    i[p] = r[L::Ia + p] / 100.0;
    // Staying below 1 keeps the square root and acos() further down defined.
    cos_phi[p] = std::clamp(cos_phi_[p] + cos_phi_drift_[p].At(t), 0.80, 0.99);
  }

  // Line voltages of a balanced 120-degree system: |Ua - Ub|^2 = Ua^2 + Ub^2 + Ua*Ub.
  for (unsigned p = 0; p < 3; ++p) {
    double a = r[L::Ua + p];
    double b = r[L::Ua + (p + 1) % 3];
    // Two phases at 2250 give 2250 times the root of 3, 3897.
    r[L::Uab + p] = ToWord(std::sqrt(a * a + b * b + a * b));
  }

  long p_total = 0, q_total = 0;
  for (unsigned p = 0; p < 3; ++p) {
    double apparent = u[p] * i[p];
    r[L::Pa + p] = ToWord(apparent * cos_phi[p]);
    r[L::Qa + p] = ToWord(apparent * std::sqrt(1.0 - cos_phi[p] * cos_phi[p]));
    p_total += r[L::Pa + p];
    q_total += r[L::Qa + p];
  }
  r[L::Ptotal] = ToWord(static_cast<double>(p_total));
  r[L::Qtotal] = ToWord(static_cast<double>(q_total));
  double s = std::hypot(static_cast<double>(p_total), static_cast<double>(q_total));
  r[L::Stotal] = ToWord(s);
  // 4000 W and 3000 var give 5000 VA and a factor of 800; without load it reads 1000 rather than
  // dividing by zero.
  r[L::PowerFactor] = ToWord(s > 0.0 ? 1000.0 * p_total / s : 1000.0);
  r[L::Frequency] = ToWord(5000.0 + frequency_drift_.At(t) + Step(kFrequency, t, 10.0, 1));

  // Energy counts at the mean load, so it grows steadily whatever the drift does.
  double hours = t / 3600.0;
  // Dividing Wh by 100 gives counts of 0.1 kWh: 9000 W for one hour adds 90.
  r[L::ForwardEnergy] = CounterWord(forward_start_ + mean_power_ * hours / 100.0);
  r[L::ReverseEnergy] = CounterWord(reverse_start_ + mean_power_ * hours / 100.0 / 2000.0);
  r[L::InductiveEnergy] = CounterWord(inductive_start_ + mean_reactive_ * hours / 100.0);
  r[L::CapacitiveEnergy] = CounterWord(capacitive_start_ + mean_reactive_ * hours / 100.0 / 1000.0);

  double in_x = 0.0, in_y = 0.0;
  for (unsigned p = 0; p < 3; ++p) {
    r[L::ThdUa + p] = ToWord(thd_u_[p] + Step(kThdU + p, t, 30.0, 2));
    r[L::ThdIa + p] = ToWord(thd_i_[p] + Step(kThdI + p, t, 30.0, 5));
    // Phases lie 120 degrees apart and each current lags its voltage by acos(cos_phi); three equal
    // currents with equal angles add up to zero.
    double angle = -kTwoPi / 3.0 * p - std::acos(cos_phi[p]);
    in_x += r[L::Ia + p] * std::cos(angle);
    in_y += r[L::Ia + p] * std::sin(angle);
  }
  r[L::NeutralCurrent] = ToWord(std::hypot(in_x, in_y));

  // The maxima stand 15 % above the means. Demand drifts by 2 % and current by about 6 % at most,
  // so neither overtakes its maximum.
  r[L::MaxDemandPower] = ToWord(1.15 * mean_power_);
  r[L::MaxDemandCurrent] = ToWord(1.15 * *std::max_element(current_, current_ + 3));
  r[L::DemandPower] = ToWord(mean_power_ * (1.0 + demand_drift_.At(t)));
  r[L::VoltageUnbalance] = ToWord(Unbalance(r[L::Ua], r[L::Ub], r[L::Uc]));
  r[L::CurrentUnbalance] = ToWord(Unbalance(r[L::Ia], r[L::Ib], r[L::Ic]));
  r[L::Temperature] = ToWord(350.0 + temperature_drift_.At(t));
  r[L::RunningHours] = CounterWord(hours_start_ + hours);

  r[L::CtRatio] = 1;
  r[L::PtRatio] = 1;
  r[L::DeviceAddress] = ToWord(settings_.unit);
  r[L::BaudCode] = ToWord(settings_.baud_code);
  r[L::ParityCode] = ToWord(settings_.parity_code);
  r[L::WiringMode] = 0;
  r[L::DemandPeriod] = 15;
  r[L::FirmwareVersion] = 102;
  r[L::Reserved46] = 0;
  r[L::Reserved47] = 0;
  return r;
}

int MeterModel::BaudCode(int baud) {
  // The index is the code, so the order matters and the loop bound must match the table's length.
  static const int kRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
  for (int code = 0; code < 8; ++code)
    if (kRates[code] == baud) return code;
  return 3;
}

int MeterModel::ParityCode(char parity) {
  switch (parity) {
    case 'E':
      return 1;
    case 'O':
      return 2;
    default:
      return 0;
  }
}
