// The schedule of one line, on a clock the test moves: the grid of each device's period, the
// periods a late line misses, and the back-off of an offline device.
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/Schedule.h"

namespace {

using Clock = Schedule::Clock;
using std::chrono::milliseconds;

const Clock::time_point kStart = Clock::time_point() + std::chrono::hours(1);

Clock::time_point At(int ms) { return kStart + milliseconds(ms); }

TEST(Schedule, LatePollsDelayTheNextButTheGridStays) {
  Schedule s;
  const size_t d = s.Add(100, 60000, kStart);
  size_t next = 99;
  Clock::time_point due;
  ASSERT_TRUE(s.Next(next, due));
  EXPECT_EQ(d, next);
  EXPECT_EQ(At(0), due);

  int missed = -1;
  EXPECT_EQ(Schedule::Action::Poll, s.Begin(d, At(0), missed));
  EXPECT_EQ(0, missed);
  s.End(d, false, At(30));
  ASSERT_TRUE(s.Next(next, due));
  EXPECT_EQ(At(100), due);

  // Started 60 ms late and ended at 190: the next turn is still on the grid, at 200.
  EXPECT_EQ(Schedule::Action::Poll, s.Begin(d, At(160), missed));
  EXPECT_EQ(0, missed);
  s.End(d, false, At(190));
  ASSERT_TRUE(s.Next(next, due));
  EXPECT_EQ(At(200), due);
}

struct Late {
  const char* name;
  int begin_ms;  // when the turn due at 100 begins
  int missed;    // periods it missed
  int next_due;  // the turn after it
};

void PrintTo(const Late& c, std::ostream* os) { *os << c.name; }

class ScheduleLate : public testing::TestWithParam<Late> {};

TEST_P(ScheduleLate, CountsTheWholePeriodsMissedAndKeepsToTheGrid) {
  const Late& c = GetParam();
  Schedule s;
  const size_t d = s.Add(100, 60000, kStart);
  int missed = -1;
  s.Begin(d, At(0), missed);
  s.End(d, false, At(10));
  EXPECT_EQ(Schedule::Action::Poll, s.Begin(d, At(c.begin_ms), missed));
  EXPECT_EQ(c.missed, missed);
  s.End(d, false, At(c.begin_ms + 10));
  size_t next = 99;
  Clock::time_point due;
  ASSERT_TRUE(s.Next(next, due));
  EXPECT_EQ(At(c.next_due), due);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScheduleLate,
                         testing::Values(Late{"OnTime", 100, 0, 200}, Late{"LateWithinItsPeriod", 199, 0, 200},
                                         Late{"OnePeriodLate", 200, 1, 300}, Late{"TwoAndAHalfLate", 350, 2, 400}),
                         [](const testing::TestParamInfo<Late>& info) { return std::string(info.param.name); });

struct BackOff {
  const char* name;
  int period_ms;
  int retry_max_ms;
  int failed_tries;   // tries that leave the device offline, then one that answers
  const char* turns;  // each turn in order: 'P' polled, 'S' skipped
};

void PrintTo(const BackOff& c, std::ostream* os) { *os << c.name; }

class ScheduleBackOff : public testing::TestWithParam<BackOff> {};

// Runs the device's turns at their due times: offline after each of the first tries, online
// after the next one; three more turns after that.
TEST_P(ScheduleBackOff, SkipsTurnsWhileOfflineAndReturnsToItsPeriodAtTheFirstAnswer) {
  const BackOff& c = GetParam();
  Schedule s;
  const size_t d = s.Add(c.period_ms, c.retry_max_ms, kStart);
  std::string turns;
  int tries = 0;
  int answered_turns = 0;
  Clock::time_point now = kStart;
  while (answered_turns < 4 && turns.size() < 200) {
    size_t next = 99;
    Clock::time_point due;
    ASSERT_TRUE(s.Next(next, due));
    if (due > now) now = due;
    int missed = -1;
    const Schedule::Action action = s.Begin(d, now, missed);
    EXPECT_EQ(0, missed);
    if (action == Schedule::Action::Skip) {
      turns += 'S';
      continue;
    }
    turns += 'P';
    ++tries;
    now += milliseconds(c.period_ms > 0 ? c.period_ms / 10 : 7);
    const bool offline = tries <= c.failed_tries;
    s.End(d, offline, now);
    if (!offline) ++answered_turns;
    if (answered_turns > 0 && offline) ADD_FAILURE() << "answered, then offline";
  }
  EXPECT_EQ(c.turns, turns);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScheduleBackOff,
                         testing::Values(
                             // k doubles from 2: 1, 3, 7, 15 turns skipped after each failed try.
                             BackOff{"Doubling", 100, 60000, 4, "PSPSSSPSSSSSSSPSSSSSSSSSSSSSSSPPPP"},
                             // k stops at 4: 4 periods are all that 400 ms allow.
                             BackOff{"CappedAtFourPeriods", 100, 400, 4, "PSPSSSPSSSPSSSPPPP"},
                             // Not even two periods fit under the cap: no back-off.
                             BackOff{"CapBelowTwoPeriods", 100, 150, 3, "PPPPPPP"},
                             // Without a period the turns come back to back and the time since the last try ends
                             // the back-off: each turn here takes 7 ms, 20 ms allow two skips.
                             BackOff{"NoPeriodTimeCapped", 0, 20, 3, "PSPSSPSSPPPP"}),
                         [](const testing::TestParamInfo<BackOff>& info) { return std::string(info.param.name); });

TEST(Schedule, WithoutAPeriodTheDevicesOfALineTakeTurns) {
  Schedule s;
  const size_t a = s.Add(0, 60000, kStart);
  const size_t b = s.Add(0, 60000, kStart);
  std::vector<size_t> order;
  Clock::time_point now = kStart;
  for (int i = 0; i < 6; ++i) {
    size_t next = 99;
    Clock::time_point due;
    ASSERT_TRUE(s.Next(next, due));
    EXPECT_LE(due, now);
    int missed = -1;
    ASSERT_EQ(Schedule::Action::Poll, s.Begin(next, now, missed));
    now += milliseconds(5);
    s.End(next, false, now);
    order.push_back(next);
  }
  EXPECT_EQ((std::vector<size_t>{a, b, a, b, a, b}), order);
}

TEST(Schedule, DevicesOnTheirOwnPeriodsShareTheLineInDueOrder) {
  Schedule s;
  const size_t fast = s.Add(100, 60000, kStart);
  const size_t slow = s.Add(300, 60000, kStart);
  std::string order;
  for (int i = 0; i < 8; ++i) {
    size_t next = 99;
    Clock::time_point due;
    ASSERT_TRUE(s.Next(next, due));
    int missed = -1;
    ASSERT_EQ(Schedule::Action::Poll, s.Begin(next, due, missed));
    s.End(next, false, due + milliseconds(10));
    order += next == fast ? 'f' : next == slow ? 's' : '?';
  }
  // At 0 both (the first added first), at 100 and 200 the fast one, at 300 both again.
  EXPECT_EQ("fsfffsff", order);
}

TEST(Schedule, AFinishedDeviceHasNoMoreTurns) {
  Schedule s;
  const size_t a = s.Add(100, 60000, kStart);
  const size_t b = s.Add(100, 60000, kStart);
  size_t next = 99;
  Clock::time_point due;
  s.Finish(a);
  ASSERT_TRUE(s.Next(next, due));
  EXPECT_EQ(b, next);
  s.Finish(b);
  EXPECT_FALSE(s.Next(next, due));
}

}  // namespace
