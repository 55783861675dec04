// A round whose local time or calendar stamp cannot be had. This program replaces the C
// library's localtime_r and the runtime's get_ttime with versions that fail on demand and
// otherwise hand on to the real ones, so the plug-in's own code meets the failure unchanged.
#include <dlfcn.h>
#include <time.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "OutputCapture.h"
#include "RecordingController.h"
#include "TestDevices.h"

namespace {
bool fail_localtime = false;
bool fail_ttime = false;
// Runs inside get_ttime, where a round has set its time and not yet its stamp.
std::function<void()> during_ttime;
}  // namespace

extern "C" struct tm* localtime_r(const time_t* t, struct tm* result) noexcept {
  if (fail_localtime) return nullptr;
  typedef struct tm* (*fn)(const time_t*, struct tm*);
  static const fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "localtime_r"));
  return real(t, result);
}

calendar_time get_ttime(const boost::posix_time::ptime& t) {
  if (during_ttime) during_ttime();
  if (fail_ttime) throw std::runtime_error("no calendar time");
  typedef calendar_time (*fn)(const boost::posix_time::ptime&);
  static const fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "_Z9get_ttimeRKN5boost10posix_time5ptimeE"));
  return real(t);
}

namespace {

class RoundFailureTest : public testing::Test {
 protected:
  RoundFailureTest() : meter(controller) {
    StdoutOf([&] { meter.Poll(Words(100)); });
  }
  ~RoundFailureTest() override {
    fail_localtime = fail_ttime = false;
    during_ttime = nullptr;
  }

  // The calls the failed round made of the controller.
  std::vector<std::string> StepsAfterFirstRound() const {
    std::vector<std::string> steps;
    const std::vector<std::string> kinds = controller.Kinds();
    for (size_t i = first_round_events; i < kinds.size(); ++i)
      if (kinds[i] != "exchange" && kinds[i] != "open") steps.push_back(kinds[i]);
    return steps;
  }

  std::string SnapshotTime() {
    std::string text;
    StdoutOf([&] { text = meter.Snapshot(); });
    return ParseJson(text)["更新时间"].asString();
  }

  RecordingController controller;
  TestMeter meter;
  size_t first_round_events = 0;
};

TEST_F(RoundFailureTest, RealFunctionsAreHandedOnWhenNotFailing) {
  ASSERT_EQ(1u, controller.Of("publish").size());
  EXPECT_FALSE(meter.last_update_.is_special());
  const QLT507D_Data_t record = RecordOf(controller.Of("publish")[0].bytes);
  EXPECT_NE(0, record.update_time.year);
}

TEST_F(RoundFailureTest, NoLocalTimeStopsTheRoundAfterDataReady) {
  // A fresh device converts the clock on its first round, so the failure is met at once.
  RecordingController fresh_controller;
  TestMeter fresh(fresh_controller);
  fail_localtime = true;
  try {
    StdoutOf([&] { fresh.Poll(Words(300)); });
    FAIL() << "the round went on without a local time";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("could not convert calendar time to local time", e.what());
  }
  fail_localtime = false;
  EXPECT_TRUE(fresh.data_ready_);
  EXPECT_TRUE(fresh.last_update_.is_not_a_date_time());
  EXPECT_EQ(0, fresh.data_.update_time.year) << "nothing stamped";
  EXPECT_TRUE(fresh_controller.Of("publish").empty());
  EXPECT_TRUE(fresh_controller.Of("history").empty());
  EXPECT_TRUE(fresh_controller.Of("check").empty());
  EXPECT_EQ(0, fresh.resets);
}

TEST_F(RoundFailureTest, NoStampLeavesTheTimeSetAndNothingPublished) {
  const std::string before = SnapshotTime();
  const QLT507D_Data_t published = RecordOf(controller.Of("publish")[0].bytes);
  first_round_events = controller.events.size();
  const int resets = meter.resets;
  const boost::posix_time::ptime marker(boost::gregorian::date(2000, 1, 1));
  meter.last_update_ = marker;

  fail_ttime = true;
  EXPECT_THROW(StdoutOf([&] { meter.Poll(Words(400)); }), std::runtime_error);
  fail_ttime = false;

  EXPECT_NE(marker, meter.last_update_) << "the round's time is set before the stamp";
  EXPECT_FALSE(meter.last_update_.is_special());
  EXPECT_EQ(0, std::memcmp(&published.update_time, &meter.data_.update_time, sizeof(calendar_time)))
      << "the record keeps the last round's stamp";
  EXPECT_EQ((std::vector<std::string>{}), StepsAfterFirstRound());
  EXPECT_EQ(resets, meter.resets);
  // A reader still sees the last stamped round whole: its registers and its own time.
  std::string text;
  StdoutOf([&] { text = meter.Snapshot(); });
  const Json::Value doc = ParseJson(text);
  EXPECT_EQ(100.0, doc["Ua"].asDouble());
  EXPECT_EQ(before, doc["更新时间"].asString());
}

TEST_F(RoundFailureTest, AReaderBetweenTimeAndStampSeesTheLastRoundWhole) {
  // The next round gets a time of its own, so the document has to be rebuilt for it.
  const boost::posix_time::ptime first = meter.last_update_;
  while (boost::posix_time::second_clock::local_time() == first) usleep(10000);

  std::string in_between;
  during_ttime = [&] {
    during_ttime = nullptr;
    in_between = ParseJson(meter.Snapshot())["更新时间"].asString();  // already inside StdoutOf
  };
  StdoutOf([&] { meter.Poll(Words(500)); });
  EXPECT_EQ(QLT507D::UpdateTimeText(get_ttime(first)), in_between);

  std::string text;
  StdoutOf([&] { text = meter.Snapshot(); });
  const Json::Value doc = ParseJson(text);
  EXPECT_EQ(500.0, doc["Ua"].asDouble()) << "the document built in between is not taken for the new round";
  EXPECT_EQ(QLT507D::UpdateTimeText(meter.data_.update_time), doc["更新时间"].asString());
}

}  // namespace
