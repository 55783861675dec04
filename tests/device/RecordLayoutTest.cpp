// The record's bytes as the controller stores them: 107 packed little-endian bytes on
// every target.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "OutputCapture.h"
#include "RecordingController.h"
#include "TestDevices.h"

namespace {

TEST(RecordLayout, PublishedBytesAreLittleEndianAtFixedOffsets) {
  RecordingController controller;
  TestMeter meter(controller);
  meter.data_id_ = 0x01020304;
  StdoutOf([&] { meter.InitSetting(Json::Value(Json::objectValue)); });
  std::vector<uint16_t> words(48, 0);
  words[0] = 0x1234;
  words[1] = 0xABCD;
  words[47] = 0x00FF;
  StdoutOf([&] { meter.Poll(words); });

  std::vector<uint8_t> expected = {
      0x04, 0x03, 0x02, 0x01,  // data_id
      0x34, 0x12, 0xCD, 0xAB,  // registers 10 and 11
  };
  expected.resize(4 + 94, 0x00);  // registers 12 to 56
  expected.push_back(0xFF);       // register 57
  expected.push_back(0x00);
  // The time: year low byte first, then month, day, hour, minute, second.
  const calendar_time t = get_ttime(meter.last_update_);
  expected.push_back(static_cast<uint8_t>(t.year & 0xFF));
  expected.push_back(static_cast<uint8_t>(t.year >> 8));
  for (uint8_t field : {t.month, t.day, t.hour, t.minute, t.second}) expected.push_back(field);
  ASSERT_EQ(107u, expected.size());

  ASSERT_EQ(1u, controller.Of("publish").size());
  EXPECT_EQ(expected, controller.Of("publish")[0].bytes);
  EXPECT_EQ(expected, controller.Of("history")[0].bytes);
}

#if defined(__mips__)
// The controller's processor: a pointer is 4 bytes, so the reference request answers 4.
TEST(RecordLayout, SnapshotReferenceIsFourBytesOnTheTarget) {
  RecordingController controller;
  TestMeter meter(controller);
  unsigned char out[8] = {};
  StdoutOf([&] { EXPECT_EQ(-1, meter.Request(803, nullptr, 0, out, 3)); });
  EXPECT_EQ(4, meter.out_used);
  StdoutOf([&] { EXPECT_EQ(0, meter.Request(803, nullptr, 0, out, sizeof out)); });
  EXPECT_EQ(4, meter.out_used);
  const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&meter.doc_));
  uint32_t written = 0;
  std::memcpy(&written, out, 4);
  EXPECT_EQ(address, written);
  EXPECT_EQ(0, out[4] | out[5] | out[6] | out[7]);
}
#endif

}  // namespace
