// The controller's one wall clock: its texts of a moment, local and UTC, and the times --since
// takes, in a zone far from UTC.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "base/Clock.h"

namespace {

// Local time in a zone 8 hours east of UTC, for the length of a test.
class EastOfUtc {
 public:
  EastOfUtc() {
    const char* tz = getenv("TZ");
    had_ = tz != nullptr;
    if (had_) old_ = tz;
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  ~EastOfUtc() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(Clock, TheLocalTextAndTheUtcAreTheSameMoment) {
  EastOfUtc zone;
  const int64_t when = 1797619995626;  // 2026-12-18T18:53:15.626Z
  EXPECT_EQ("2026-12-19 02:53:15.626", Clock::LocalText(when));
  EXPECT_EQ("2026-12-18T18:53:15.626Z", Clock::UtcText(when));
  EXPECT_EQ("1970-01-01T00:00:00.000Z", Clock::UtcText(0));
}

TEST(Clock, SinceTakesMillisecondsOrIso8601) {
  EastOfUtc zone;
  const struct {
    const char* text;
    bool ok;
    int64_t utc_ms;
  } cases[] = {
      {"1797619995626", true, 1797619995626},
      {"0", true, 0},
      {"2026-12-18T18:53:15.626Z", true, 1797619995626},
      {"2026-12-18T18:53:15Z", true, 1797619995000},
      {"2026-12-18 18:53Z", true, 1797619980000},
      {"2026-12-19T02:53:15.626+08:00", true, 1797619995626},
      {"2026-12-18T13:53:15.626-0500", true, 1797619995626},
      {"2026-12-19T02:53:15.626", true, 1797619995626},  // local time, 8 hours east
      {"2026-12-19", true, 1797609600000},               // local midnight: 16:00 UTC the day before
      {"", false, 0},
      {"yesterday", false, 0},
      {"2026-13-01", false, 0},
      {"2026-12-18T25:00Z", false, 0},
      {"2026-12-18T18:53:15.626Q", false, 0},
      {"2026-12-18T18:53:15.626Z junk", false, 0},
      {"-5", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t utc_ms = -1;
    EXPECT_EQ(c.ok, Clock::ParseTime(c.text, utc_ms));
    if (c.ok) {
      EXPECT_EQ(c.utc_ms, utc_ms);
    }
  }
}

}  // namespace
