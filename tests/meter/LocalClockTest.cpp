// The round's time is the controller's local time, and the value query ages it on that same
// clock. CTest also runs this program with TZ set to zones far from UTC.
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "OutputCapture.h"
#include "RecordingController.h"
#include "TestDevices.h"
#include "calendar_time.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::second_clock;

// Minutes east of UTC, now, as the C library's zone gives them.
long ZoneOffsetMinutes() {
  for (;;) {
    const ptime utc = second_clock::universal_time();
    const ptime local = second_clock::local_time();
    if (second_clock::universal_time() == utc) return (local - utc).total_seconds() / 60;
  }
}

// A zone named in TZ must really be in force: without its zone file the C library falls
// back to UTC and the runs in other zones would prove nothing.
TEST(LocalClock, TheZoneInTzIsInForce) {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr || *tz == '\0' || std::strcmp(tz, "UTC") == 0) GTEST_SKIP() << "TZ not set";
  struct Zone {
    const char* name;
    long minutes;
  } zones[] = {{"Pacific/Kiritimati", 14 * 60}, {"Pacific/Marquesas", -(9 * 60 + 30)}};
  for (const Zone& z : zones) {
    if (std::strcmp(tz, z.name) == 0) {
      EXPECT_EQ(z.minutes, ZoneOffsetMinutes()) << tz;
      return;
    }
  }
  EXPECT_NE(0, ZoneOffsetMinutes()) << tz;
}

std::string FailureOf(const QLT507D& meter) {
  try {
    meter.Get_Value(0, "Ua");
  } catch (const std::out_of_range& e) {
    return e.what();
  }
  return "returned a value";
}

bool SameFields(const calendar_time& a, const calendar_time& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(LocalClock, ARoundIsStampedInLocalTimeAndIsFreshAtOnce) {
  RecordingController controller;
  TestMeter meter(controller);
  // Retried while the clock's second changes during the round, so the stamp is known exactly.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const ptime before = second_clock::local_time();
    StdoutOf([&] { meter.Poll(Words(100)); });
    const std::string failure = FailureOf(meter);
    if (second_clock::local_time() != before) continue;
    EXPECT_EQ(before, meter.last_update_);
    const calendar_time expected = get_ttime(before);
    EXPECT_TRUE(SameFields(expected, meter.data_.update_time)) << QLT507D::UpdateTimeText(meter.data_.update_time);
    ASSERT_FALSE(controller.Of("publish").empty());
    const QLT507D_Data_t published = RecordOf(controller.Of("publish").back().bytes);
    EXPECT_TRUE(SameFields(expected, published.update_time)) << QLT507D::UpdateTimeText(published.update_time);
    EXPECT_EQ("不支持变量", failure);
    return;
  }
  FAIL() << "the clock's second changed during every round";
}

}  // namespace
