// Snapshot requests on two threads while a third completes rounds: every snapshot is one
// round's values with that round's time, and nothing races (run under ThreadSanitizer).
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RecordingController.h"
#include "TestDevices.h"

namespace {

TEST(Concurrency, SnapshotsWhileRoundsComplete) {
  RecordingController controller;
  controller.recording = false;
  TestMeter meter(controller);
  const int rounds = 300;

  std::mutex times_mutex;
  std::map<int, std::string> time_of_round;  // round -> its time text
  std::atomic<bool> done(false);

  // Cout is shared by all threads; the lines themselves are not under test here.
  std::ostringstream sink;
  std::streambuf* old = std::cout.rdbuf(sink.rdbuf());

  std::thread poller([&] {
    for (int k = 1; k <= rounds; ++k) {
      meter.RefreshStatus();
      controller.link().Answer(std::vector<uint16_t>(48, static_cast<uint16_t>(k)));
      QLT507D_Data_t record;
      std::memcpy(&record, &meter.data_, sizeof record);
      std::lock_guard<std::mutex> lock(times_mutex);
      time_of_round[k] = QLT507D::UpdateTimeText(record.update_time);
    }
    done = true;
  });

  std::vector<std::pair<int, std::string> > seen;  // (round, time) from 801
  std::mutex seen_mutex;
  std::thread text_reader([&] {
    char out[4096];
    while (!done) {
      int used = 0;
      if (meter.DeviceIoControl(801, nullptr, 0, out, sizeof out, used) != 0) continue;
      const Json::Value doc = ParseJson(std::string(out, static_cast<size_t>(used)));
      if (doc.isNull()) continue;
      const int k = doc["Ua"].asInt();
      for (const char* key : {"Ub", "Uc", "Ia", "功率因数", "容性无功电能"}) EXPECT_EQ(k, doc[key].asInt()) << key;
      std::lock_guard<std::mutex> lock(seen_mutex);
      seen.push_back(std::make_pair(k, doc["更新时间"].asString()));
    }
  });
  std::thread pointer_reader([&] {
    unsigned char out[sizeof(void*)];
    const void* first = nullptr;
    while (!done) {
      int used = 0;
      ASSERT_EQ(0, meter.DeviceIoControl(803, nullptr, 0, out, sizeof out, used));
      const void* p = nullptr;
      std::memcpy(&p, out, sizeof p);
      if (first == nullptr) first = p;
      EXPECT_EQ(first, p);
    }
  });

  poller.join();
  text_reader.join();
  pointer_reader.join();
  std::cout.rdbuf(old);

  for (const std::pair<int, std::string>& s : seen) {
    ASSERT_TRUE(time_of_round.count(s.first)) << s.first;
    EXPECT_EQ(time_of_round[s.first], s.second) << "round " << s.first;
  }
}

}  // namespace
