#include "MeterModel.h"

#include <algorithm>
#include <cmath>

#include "SplitMix64.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;

std::uint16_t word(double value) { return static_cast<std::uint16_t>(std::clamp(std::lround(value), 0L, 65535L)); }

// Low 16 bits of a counter that only ever grows.
std::uint16_t counterWord(double value) {
  return static_cast<std::uint16_t>(static_cast<std::uint64_t>(std::floor(value)) & 0xFFFFu);
}

// Largest deviation from the mean, in 0.1 % of the mean.
double unbalance(double a, double b, double c) {
  double mean = (a + b + c) / 3.0;
  if (mean <= 0.0) return 0.0;
  double deviation = std::max({std::fabs(a - mean), std::fabs(b - mean), std::fabs(c - mean)});
  return 1000.0 * deviation / mean;
}

// Step channels: one per quantity and phase, so that steps do not all change at once.
enum Channel : unsigned { kVoltage = 0, kCurrent = 3, kThdU = 6, kThdI = 9, kFrequency = 12 };

}  // namespace

double MeterModel::Drift::at(double seconds) const { return amplitude * std::sin(kTwoPi * seconds / period + phase); }

MeterModel::MeterModel(std::uint64_t seed, Settings settings) : seed_(seed), settings_(settings) {
  SplitMix64 rng(seed);
  meanPower_ = 0.0;
  meanReactive_ = 0.0;
  for (int p = 0; p < 3; ++p) {
    voltage_[p] = 2250.0 + rng.uniform(-12.0, 12.0);
    current_[p] = rng.uniform(800.0, 3200.0);
    cosPhi_[p] = rng.uniform(0.86, 0.96);
    thdU_[p] = rng.uniform(15.0, 35.0);
    thdI_[p] = rng.uniform(40.0, 120.0);
    voltageDrift_[p] = {0.01, rng.uniform(240.0, 600.0), rng.uniform(0.0, kTwoPi)};
    currentDrift_[p] = {0.05, rng.uniform(120.0, 480.0), rng.uniform(0.0, kTwoPi)};
    cosPhiDrift_[p] = {0.01, rng.uniform(300.0, 900.0), rng.uniform(0.0, kTwoPi)};
    double apparent = voltage_[p] / 10.0 * current_[p] / 100.0;
    meanPower_ += apparent * cosPhi_[p];
    meanReactive_ += apparent * std::sqrt(1.0 - cosPhi_[p] * cosPhi_[p]);
  }
  frequencyDrift_ = {4.0, rng.uniform(180.0, 420.0), rng.uniform(0.0, kTwoPi)};
  temperatureDrift_ = {20.0, rng.uniform(900.0, 1800.0), rng.uniform(0.0, kTwoPi)};
  demandDrift_ = {0.02, rng.uniform(600.0, 1200.0), rng.uniform(0.0, kTwoPi)};
  forwardStart_ = rng.uniform(0.0, 65536.0);
  reverseStart_ = rng.uniform(0.0, 2000.0);
  inductiveStart_ = rng.uniform(0.0, 65536.0);
  capacitiveStart_ = rng.uniform(0.0, 2000.0);
  hoursStart_ = rng.uniform(100.0, 20000.0);
}

int MeterModel::step(unsigned channel, double seconds, double period, int amplitude) const {
  std::uint64_t key = seed_ * 0x9E3779B97F4A7C15ull + channel;
  double offset = static_cast<double>(SplitMix64::mix(key) % 1000u) / 1000.0 * period;
  auto slot = static_cast<std::uint64_t>(std::floor((seconds + offset) / period));
  std::uint64_t h = SplitMix64::mix(SplitMix64::mix(key ^ 0x5DEECE66Dull) ^ slot);
  return static_cast<int>(h % static_cast<std::uint64_t>(2 * amplitude + 1)) - amplitude;
}

MeterModel::Registers MeterModel::at(double t) const {
  using L = RegisterLayout;
  Registers r{};

  double u[3], i[3], cosPhi[3];
  for (unsigned p = 0; p < 3; ++p) {
    double volts = voltage_[p] * (1.0 + voltageDrift_[p].at(t)) + step(kVoltage + p, t, 20.0, 3);
    r[L::Ua + p] = word(std::clamp(volts, 2200.0, 2300.0));
    double amps = current_[p] * (1.0 + currentDrift_[p].at(t)) * (1.0 + step(kCurrent + p, t, 15.0, 10) / 1000.0);
    r[L::Ia + p] = word(amps);
    u[p] = r[L::Ua + p] / 10.0;
    i[p] = r[L::Ia + p] / 100.0;
    cosPhi[p] = std::clamp(cosPhi_[p] + cosPhiDrift_[p].at(t), 0.80, 0.99);
  }

  // Line voltages of a balanced 120-degree system: |Ua - Ub|^2 = Ua^2 + Ub^2 + Ua*Ub.
  for (unsigned p = 0; p < 3; ++p) {
    double a = r[L::Ua + p];
    double b = r[L::Ua + (p + 1) % 3];
    r[L::Uab + p] = word(std::sqrt(a * a + b * b + a * b));
  }

  long pTotal = 0, qTotal = 0;
  for (unsigned p = 0; p < 3; ++p) {
    double apparent = u[p] * i[p];
    r[L::Pa + p] = word(apparent * cosPhi[p]);
    r[L::Qa + p] = word(apparent * std::sqrt(1.0 - cosPhi[p] * cosPhi[p]));
    pTotal += r[L::Pa + p];
    qTotal += r[L::Qa + p];
  }
  r[L::Ptotal] = word(static_cast<double>(pTotal));
  r[L::Qtotal] = word(static_cast<double>(qTotal));
  double s = std::hypot(static_cast<double>(pTotal), static_cast<double>(qTotal));
  r[L::Stotal] = word(s);
  r[L::PowerFactor] = word(s > 0.0 ? 1000.0 * pTotal / s : 1000.0);
  r[L::Frequency] = word(5000.0 + frequencyDrift_.at(t) + step(kFrequency, t, 10.0, 1));

  // Energy counts at the mean load, so it grows steadily whatever the drift does.
  double hours = t / 3600.0;
  r[L::ForwardEnergy] = counterWord(forwardStart_ + meanPower_ * hours / 100.0);
  r[L::ReverseEnergy] = counterWord(reverseStart_ + meanPower_ * hours / 100.0 / 2000.0);
  r[L::InductiveEnergy] = counterWord(inductiveStart_ + meanReactive_ * hours / 100.0);
  r[L::CapacitiveEnergy] = counterWord(capacitiveStart_ + meanReactive_ * hours / 100.0 / 1000.0);

  double inX = 0.0, inY = 0.0;
  for (unsigned p = 0; p < 3; ++p) {
    r[L::ThdUa + p] = word(thdU_[p] + step(kThdU + p, t, 30.0, 2));
    r[L::ThdIa + p] = word(thdI_[p] + step(kThdI + p, t, 30.0, 5));
    double angle = -kTwoPi / 3.0 * p - std::acos(cosPhi[p]);
    inX += r[L::Ia + p] * std::cos(angle);
    inY += r[L::Ia + p] * std::sin(angle);
  }
  r[L::NeutralCurrent] = word(std::hypot(inX, inY));

  r[L::MaxDemandPower] = word(1.15 * meanPower_);
  r[L::MaxDemandCurrent] = word(1.15 * *std::max_element(current_, current_ + 3));
  r[L::DemandPower] = word(meanPower_ * (1.0 + demandDrift_.at(t)));
  r[L::VoltageUnbalance] = word(unbalance(r[L::Ua], r[L::Ub], r[L::Uc]));
  r[L::CurrentUnbalance] = word(unbalance(r[L::Ia], r[L::Ib], r[L::Ic]));
  r[L::Temperature] = word(350.0 + temperatureDrift_.at(t));
  r[L::RunningHours] = counterWord(hoursStart_ + hours);

  r[L::CtRatio] = 1;
  r[L::PtRatio] = 1;
  r[L::DeviceAddress] = word(settings_.unit);
  r[L::BaudCode] = word(settings_.baudCode);
  r[L::ParityCode] = word(settings_.parityCode);
  r[L::WiringMode] = 0;
  r[L::DemandPeriod] = 15;
  r[L::FirmwareVersion] = 102;
  r[L::Reserved46] = 0;
  r[L::Reserved47] = 0;
  return r;
}

int MeterModel::baudCode(int baud) {
  static const int kRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
  for (int code = 0; code < 8; ++code)
    if (kRates[code] == baud) return code;
  return 3;
}

int MeterModel::parityCode(char parity) {
  switch (parity) {
    case 'E':
      return 1;
    case 'O':
      return 2;
    default:
      return 0;
  }
}
