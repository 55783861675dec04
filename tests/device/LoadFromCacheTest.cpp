// Taking a record back from the controller's cache.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OutputCapture.h"
#include "RecordingController.h"
#include "TestDevices.h"

namespace {

// Builds the raw bytes of a record with recognisable contents and hands them to LoadFromCache, as
// a pointer with a length or as a string. Accepted bytes go through a whole round, so the tests
// look for a publication and a history save among the controller's events. The cached id and
// registers survive that round, but the cached time is replaced, which is why the record built
// here carries a date in 2001.
std::vector<unsigned char> CachedRecord(uint32_t data_id) {
  QLT507D_Data_t record;
  std::memset(&record, 0, sizeof record);
  record.data_id = data_id;
  for (int i = 0; i < 48; ++i) record.regs[i] = static_cast<uint16_t>(500 + i);
  record.update_time = calendar_time{2001, 2, 3, 4, 5, 6};
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&record);
  return std::vector<unsigned char>(p, p + sizeof record);
}

TEST(LoadFromCache, RefusesAnyLengthButTheRecords) {
  // The buffer is as long as the largest length tried, so no row offers more bytes than exist. The
  // bytes are not zero, so a register still at 0 afterwards shows that nothing was copied.
  const std::vector<unsigned char> bytes(200, 0x5A);
  // 106 and 108 sit on either side of the accepted 107.
  for (int len : {-1, 0, 1, 106, 108, 200}) {
    RecordingController controller;
    TestDevice device(controller);
    int result = -1;
    EXPECT_EQ("", StdoutOf([&] { result = device.LoadFromCache(bytes.data(), len); })) << len;
    EXPECT_EQ(0, result) << len;
    EXPECT_FALSE(device.data_ready_) << len;
    EXPECT_TRUE(controller.events.empty()) << len;
    EXPECT_EQ(0, device.data_.regs[0]) << len;
  }
}

TEST(LoadFromCache, TakesTheRecordAsACompletedRoundStampedNow) {
  RecordingController controller;
  TestDevice device(controller);
  device.data_id_ = 12;
  const std::vector<unsigned char> cached = CachedRecord(99);
  int result = 0;
  // The printed line comes from the round itself; 0 means that no threshold rules were gathered.
  EXPECT_EQ("rvSize is 0\n", StdoutOf([&] { result = device.LoadFromCache(cached.data(), 107); }));
  EXPECT_EQ(1, result);
  EXPECT_TRUE(device.data_ready_);

  ASSERT_EQ(1u, controller.Of("publish").size());
  ASSERT_EQ(1u, controller.Of("history").size());
  const QLT507D_Data_t published = RecordOf(controller.Of("publish")[0].bytes);
  EXPECT_EQ(99u, published.data_id);  // the cached id, not the device's
  for (int i = 0; i < 48; ++i) EXPECT_EQ(500 + i, published.regs[i]);
  // The expected stamp is worked out from the time the round stored, not from a second reading of
  // the clock, which might already show the next second.
  const calendar_time now = get_ttime(device.last_update_);
  EXPECT_EQ(0, std::memcmp(&now, &published.update_time, sizeof now));
  EXPECT_NE(2001, published.update_time.year);
  EXPECT_EQ(controller.Of("publish")[0].bytes, controller.Of("history")[0].bytes);
}

TEST(LoadFromCache, StringFormBehavesLikeTheBytes) {
  const std::vector<unsigned char> cached = CachedRecord(7);
  RecordingController controller;
  TestDevice device(controller);
  // Built from iterators so that the length is kept: id 7 is stored as 07 00 00 00, and a string
  // made from a plain char pointer would end at the first zero byte.
  StdoutOf([&] { EXPECT_EQ(1, device.LoadFromCache(std::string(cached.begin(), cached.end()))); });
  EXPECT_EQ(7u, device.data_.data_id);
  EXPECT_EQ(1u, controller.Of("publish").size());
}

}  // namespace
