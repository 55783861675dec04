// The snapshot a controller gets before the first round: built from the all-zero record,
// whatever the device's memory held before it was constructed.
#include <cstring>
#include <new>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "OutputCapture.h"
#include "RecordingController.h"
#include "TestDevices.h"

namespace {

const char* const kKeys[] = {"Ua",       "Ub",       "Uc",           "Uab",          "Ubc",          "Uca",
                             "Ia",       "Ib",       "Ic",           "Pa",           "Pb",           "Pc",
                             "P总",      "Qa",       "Qb",           "Qc",           "Q总",          "S总",
                             "功率因数", "电压频率", "正向有功电能", "反向有功电能", "感性无功电能", "容性无功电能"};

// A meter constructed in memory that holds FILL in every byte, as create()'s fresh memory may.
class PoisonedMeter {
 public:
  PoisonedMeter(RecordingController& controller, unsigned char fill) {
    std::memset(storage_, fill, sizeof storage_);
    meter_ = new (storage_) TestMeter(controller);
  }
  ~PoisonedMeter() { meter_->~TestMeter(); }
  TestMeter& operator*() { return *meter_; }
  TestMeter* operator->() { return meter_; }

 private:
  alignas(TestMeter) unsigned char storage_[sizeof(TestMeter)];
  TestMeter* meter_;
};

TEST(SnapshotBeforeRound, ControllerSetTimeShowsTheAllZeroRecord) {
  for (const unsigned char fill : {0x00, 0xA5, 0xFF}) {
    RecordingController controller;
    PoisonedMeter meter(controller, fill);
    // The controller's own initial value for the round's time, before any round.
    meter->last_update_ =
        boost::posix_time::ptime(boost::gregorian::date(2026, 1, 2), boost::posix_time::time_duration(3, 4, 5));
    std::string text;
    StdoutOf([&] { text = meter->Snapshot(); });
    const Json::Value doc = ParseJson(text);
    ASSERT_TRUE(doc.isObject()) << text;
    for (const char* key : kKeys) EXPECT_EQ(0.0, doc[key].asDouble()) << key << " fill " << int(fill);
    EXPECT_EQ("0-0-0 0:0:0", doc["更新时间"].asString()) << "fill " << int(fill);
    EXPECT_TRUE(controller.Of("publish").empty());
  }
}

TEST(SnapshotBeforeRound, FirstRoundAfterAControllerSetTimeIsShown) {
  RecordingController controller;
  PoisonedMeter meter(controller, 0xA5);
  meter->last_update_ = boost::posix_time::ptime(boost::gregorian::date(2000, 1, 1));
  StdoutOf([&] { meter->Snapshot(); });
  StdoutOf([&] { meter->Poll(Words(2200)); });
  std::string text;
  StdoutOf([&] { text = meter->Snapshot(); });
  const Json::Value doc = ParseJson(text);
  EXPECT_EQ(2200.0, doc["Ua"].asDouble());
  EXPECT_EQ(QLT507D::UpdateTimeText(get_ttime(meter->last_update_)), doc["更新时间"].asString());
}

}  // namespace
