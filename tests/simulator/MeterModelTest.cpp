/*
 * Checks that the simulated meter gives believable register values which depend only on the seed
 * and the time asked for. The tests sample At() over seconds, hours or days and bound how far the
 * words move, while PlausibleReadings judges whether the words of one instant agree with each
 * other. Further tests cover the registers that mirror the settings and the text and range check
 * of the register layout.
 */
#include "MeterModel.h"

#include <gtest/gtest.h>
#include <algorithm>

#include "PlausibleReadings.h"

namespace {

using L = RegisterLayout;

MeterModel Model(std::uint64_t seed) { return MeterModel(seed, MeterModel::Settings{}); }

// (later - earlier) for a 16-bit counter that may have wrapped.
int CounterStep(std::uint16_t earlier, std::uint16_t later) { return static_cast<std::uint16_t>(later - earlier); }

}  // namespace

TEST(MeterModelTest, ReadingsArePlausibleForManySeedsAndTimes) {
  for (std::uint64_t seed : {1ull, 2ull, 3ull, 42ull, 1000ull, 0xFFFFFFFFull}) {
    MeterModel m = Model(seed);
    // Two days in uneven steps, so that both drift and steps are visited at many phases.
    for (double t = 0.0; t < 2 * 86400.0; t += 37.3) {
      auto r = m.At(t);
      auto problems = PlausibleReadings::Problems(r.data());
      // The message is evaluated only when the assertion fails, so front() is not called on an
      // empty list.
      ASSERT_TRUE(problems.empty()) << "seed " << seed << " t " << t << ": " << problems.front();
    }
  }
}

TEST(MeterModelTest, SameSeedAndTimeGiveTheSameReadings) {
  EXPECT_EQ(Model(7).At(123.4), Model(7).At(123.4));
  EXPECT_NE(Model(7).At(0.0), Model(8).At(0.0));
}

TEST(MeterModelTest, ReadingsMoveSlowly) {
  MeterModel m = Model(5);
  for (double t = 0.0; t < 3600.0; t += 1.0) {
    // The words promote to int before the subtraction, so a falling value gives a small negative
    // number instead of wrapping.
    auto a = m.At(t), b = m.At(t + 1.0);
    for (auto w : {L::Ua, L::Ub, L::Uc}) ASSERT_LE(std::abs(a[w] - b[w]), 15) << "voltage word " << w << " at " << t;
    // The limit is 2.5 percent plus 2 counts, so that rounding passes at small currents: a word of
    // 400 may move by 12, a word of 10 by 2.
    for (auto w : {L::Ia, L::Ib, L::Ic})
      ASSERT_LE(std::abs(a[w] - b[w]), a[w] / 40 + 2) << "current word " << w << " at " << t;
    ASSERT_LE(std::abs(a[L::Frequency] - b[L::Frequency]), 3) << t;
  }
}

TEST(MeterModelTest, ReadingsDriftByAFewPercentOverMinutes) {
  MeterModel m = Model(11);
  for (auto w : {L::Ua, L::Ia, L::Ptotal}) {
    int low = 65535, high = 0;
    for (double t = 0.0; t < 1800.0; t += 5.0) {
      low = std::min<int>(low, m.At(t)[w]);
      high = std::max<int>(high, m.At(t)[w]);
    }
    // The swing is relative to the lowest sample: 2200 to 2266 gives 0.03, inside the accepted
    // band.
    double spread = static_cast<double>(high - low) / low;
    EXPECT_GT(spread, 0.005) << "word " << w << " hardly moves";
    EXPECT_LT(spread, 0.20) << "word " << w << " moves too much";
  }
}

TEST(MeterModelTest, EnergyCountsUpSlowly) {
  MeterModel m = Model(3);
  auto start = m.At(0.0);
  std::uint16_t previous = start[L::ForwardEnergy];
  for (double t = 60.0; t <= 6 * 3600.0; t += 60.0) {
    std::uint16_t now = m.At(t)[L::ForwardEnergy];
    // The step is taken modulo 65536, so a wrap from 65535 to 4 counts as 5 and not as a large
    // fall.
    ASSERT_LE(CounterStep(previous, now), 10) << "forward energy jumps at " << t;
    previous = now;
  }
  // This goes back in time after the loop has reached six hours, so At() must not depend on
  // earlier calls.
  auto hour = m.At(3600.0);
  // One hour at the mean load, in 0.1 kWh: P (W) / 100 within rounding.
  int per_hour = CounterStep(start[L::ForwardEnergy], hour[L::ForwardEnergy]);
  // The tolerance is 5 percent plus one count: a demand of 5000 W expects 50 counts, give or take
  // 3.5.
  EXPECT_NEAR(per_hour, start[L::DemandPower] / 100.0, start[L::DemandPower] / 100.0 * 0.05 + 1.0);
  EXPECT_GT(CounterStep(start[L::InductiveEnergy], hour[L::InductiveEnergy]), 0);
  EXPECT_LT(CounterStep(start[L::ReverseEnergy], m.At(86400.0)[L::ReverseEnergy]), 10);
  EXPECT_EQ(CounterStep(start[L::RunningHours], m.At(5 * 3600.0)[L::RunningHours]), 5);
}

TEST(MeterModelTest, SettingRegistersMirrorTheConfiguration) {
  MeterModel m(1, MeterModel::Settings{17, MeterModel::BaudCode(19200), MeterModel::ParityCode('E')});
  auto r = m.At(0.0);
  EXPECT_EQ(r[L::DeviceAddress], 17);
  EXPECT_EQ(r[L::BaudCode], 4);
  EXPECT_EQ(r[L::ParityCode], 1);
  EXPECT_EQ(r[L::CtRatio], 1);
  EXPECT_EQ(r[L::PtRatio], 1);
  EXPECT_EQ(MeterModel::BaudCode(1200), 0);
  EXPECT_EQ(MeterModel::BaudCode(115200), 7);
  EXPECT_EQ(MeterModel::ParityCode('O'), 2);
  EXPECT_EQ(MeterModel::ParityCode('N'), 0);
}

TEST(RegisterLayoutTest, DescribesEveryRegisterOnce) {
  std::string text = RegisterLayout::Describe();
  for (int address = 10; address <= 57; ++address) {
    // The two spaces on each side keep an address from matching inside a longer number.
    std::string key = "  " + std::to_string(address) + "  ";
    auto at = text.find(key);
    ASSERT_NE(at, std::string::npos) << address;
    EXPECT_EQ(text.find(key, at + 1), std::string::npos) << address;
  }
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 48);
  EXPECT_TRUE(RegisterLayout::ContainsRange(10, 48));
  EXPECT_FALSE(RegisterLayout::ContainsRange(9, 2));
  // Two registers from 57 would reach 58, one past the last; a count of 0 is refused even at a
  // valid start.
  EXPECT_FALSE(RegisterLayout::ContainsRange(57, 2));
  EXPECT_FALSE(RegisterLayout::ContainsRange(10, 0));
}
