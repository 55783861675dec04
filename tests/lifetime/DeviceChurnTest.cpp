// Many meters made by the provider, each configured, polled and asked for its snapshot, then
// deleted through the controller's interface pointer: nothing may stay behind. In the asan
// preset LeakSanitizer checks it at exit; natively the heap in use must not grow.
#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "QLT507DProvider.h"
#include "RecordingController.h"
#include "SPModbus.h"

#if defined(__SANITIZE_ADDRESS__)
#define QLT507D_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QLT507D_UNDER_ASAN 1
#endif
#endif

namespace {

// Every call prints; ten thousand devices' worth of lines go nowhere.
class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

class DeviceChurnTest : public testing::Test {
 protected:
  void SetUp() override { saved_ = std::cout.rdbuf(&null_); }
  void TearDown() override { std::cout.rdbuf(saved_); }

  static Json::Value Settings() {
    Json::Value settings(Json::objectValue);
    settings["appSetting"]["b_mode"] = "3";
    settings["thresholdSetting"]["Ua"]["SignalName"] = "phase A voltage";
    settings["thresholdSetting"]["Ua"]["NMAlarmID"] = 1001;
    settings["thresholdSetting"]["Ua"]["ID"] = 7;
    settings["thresholdSetting"]["Ia"]["SignalNumber"] = 3;
    settings["portSetting"]["unit"] = 5;
    settings["portSetting"]["baud"] = 19200;
    return settings;
  }

  // One device's whole life: made, configured, one round, both snapshots, deleted.
  void Cycle(uint32_t id) {
    RecordingController controller;
    controller.recording = false;
    SPModbus* device = provider_.create();
    ASSERT_NE(nullptr, device);
    device->AttachController(&controller);
    device->data_id_ = id;
    device->InitSetting(settings_);
    ASSERT_EQ(1, device->RefreshStatus());
    ASSERT_TRUE(controller.link().HasPending());
    controller.link().Answer(std::vector<uint16_t>(48, static_cast<uint16_t>(id)));
    ASSERT_TRUE(device->data_ready_);

    char text[2048];
    int used = 0;
    ASSERT_EQ(0, device->DeviceIoControl(801, nullptr, 0, text, sizeof text, used));
    ASSERT_GT(used, 0);
    ASSERT_NE(std::string::npos, std::string(text, static_cast<size_t>(used)).find("\"Ua\""));
    const Json::Value* doc = nullptr;
    ASSERT_EQ(0, device->DeviceIoControl(803, nullptr, 0, &doc, sizeof doc, used));
    ASSERT_NE(nullptr, doc);
    ASSERT_EQ(25u, doc->size());

    delete static_cast<VDeviceInterface*>(device);
  }

  static size_t HeapInUse() { return mallinfo2().uordblks; }

  QLT507DProvider provider_;
  const Json::Value settings_ = Settings();

 private:
  NullBuffer null_;
  std::streambuf* saved_ = nullptr;
};

TEST_F(DeviceChurnTest, TenThousandDevicesLeaveNothingBehind) {
  const uint32_t kWarmUp = 100;
  const uint32_t kDevices = 10000;
  // The first devices set up what lives for the whole process (stream buffers, time zone).
  for (uint32_t id = 0; id < kWarmUp; ++id) ASSERT_NO_FATAL_FAILURE(Cycle(id));
  const size_t before = HeapInUse();
  for (uint32_t id = 0; id < kDevices; ++id) ASSERT_NO_FATAL_FAILURE(Cycle(kWarmUp + id));
  const size_t after = HeapInUse();
#if defined(QLT507D_UNDER_ASAN)
  // AddressSanitizer keeps its own heap, which mallinfo2 does not see: LeakSanitizer checks.
  (void)before;
  (void)after;
#else
  // Less than one byte per device: a leak of even one small allocation each would show.
  EXPECT_LT(after, before + kDevices) << "heap in use grew from " << before << " to " << after << " bytes";
#endif
}

}  // namespace
