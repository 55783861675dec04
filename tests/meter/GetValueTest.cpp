// The value query: never a value, always the reason.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "RecordingController.h"
#include "TestDevices.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::second_clock;
using boost::posix_time::seconds;

std::string FailureOf(const QLT507D& meter, unsigned id = 0, const std::string& name = "Ua") {
  try {
    meter.Get_Value(id, name);
  } catch (const std::out_of_range& e) {
    return e.what();
  }
  return "returned a value";
}

// Sets the last round `age` seconds before now and queries, again if the second changed
// meanwhile, so the age the meter sees is exactly `age`.
std::string FailureAtAge(TestMeter& meter, boost::posix_time::time_duration age) {
  for (;;) {
    const ptime now = second_clock::local_time();
    meter.last_update_ = now - age;
    const std::string failure = FailureOf(meter);
    if (second_clock::local_time() == now) return failure;
  }
}

TEST(GetValue, NotReadyBeforeAnyRound) {
  RecordingController controller;
  TestMeter meter(controller);
  EXPECT_EQ("数据未就绪", FailureOf(meter));
}

TEST(GetValue, FreshnessIsStrictlyMoreThanSixtySeconds) {
  RecordingController controller;
  TestMeter meter(controller);
  meter.data_ready_ = true;
  using boost::posix_time::hours;
  struct Case {
    boost::posix_time::time_duration age;
    const char* failure;
  } cases[] = {
      {seconds(0), "不支持变量"},
      {seconds(60), "不支持变量"},
      {seconds(61), "数据已超时"},
      {seconds(-5), "不支持变量"},  // the clock was set back behind the last round
      // Ages beyond 32 bits of seconds keep their sign.
      {hours(-1000000), "不支持变量"},
      {hours(1000000), "数据已超时"},
      // Ages beyond 2^31 and 2^32 microseconds: 32-bit ticks would wrap them to under a
      // second (4295 s) or below zero (2148 s), both fresh.
      {seconds(4295), "数据已超时"},
      {seconds(2148), "数据已超时"},
      {hours(1), "数据已超时"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.failure, FailureAtAge(meter, c.age)) << c.age;
}

TEST(GetValue, ArgumentsNeverChangeTheOutcome) {
  RecordingController controller;
  TestMeter meter(controller);
  meter.data_ready_ = true;
  meter.last_update_ = second_clock::local_time();
  for (unsigned id : {0u, 1u, 4294967295u})
    for (const char* name : {"", "Ua", "更新时间"}) EXPECT_EQ("不支持变量", FailureOf(meter, id, name));
}

}  // namespace
