// Snapshot requests on two threads while a third completes rounds: every snapshot is one
// round's values with that round's time, and nothing races (run under ThreadSanitizer).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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
  std::atomic<int> text_reads(0), pointer_reads(0);

  // The diagnostic lines go to the shared standard output, which is safe from any thread;
  // they are not under test here, so they go to /dev/null.
  std::fflush(stdout);
  const int saved_stdout = dup(1);
  const int null_fd = open("/dev/null", O_WRONLY);
  ASSERT_GE(null_fd, 0);
  dup2(null_fd, 1);

  std::thread poller([&] {
    // Rounds go on until both readers have had their share of them.
    for (int k = 1; k < 65535 && (k <= rounds || text_reads < 100 || pointer_reads < 100); ++k) {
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
      ++text_reads;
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
      ++pointer_reads;
      if (first == nullptr) first = p;
      EXPECT_EQ(first, p);
    }
  });

  poller.join();
  text_reader.join();
  pointer_reader.join();
  std::cout.flush();
  std::fflush(stdout);
  dup2(saved_stdout, 1);
  close(saved_stdout);
  close(null_fd);

  EXPECT_FALSE(seen.empty());
  for (const std::pair<int, std::string>& s : seen) {
    ASSERT_TRUE(time_of_round.count(s.first)) << s.first;
    EXPECT_EQ(time_of_round[s.first], s.second) << "round " << s.first;
  }
}

}  // namespace
