#ifndef QLT507D_TESTS_CONTROL_TESTLINESERVICE_H
#define QLT507D_TESTS_CONTROL_TESTLINESERVICE_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "app/PluginLibrary.h"
#include "service/DeviceRegistry.h"
#include "service/DeviceService.h"
#include "service/IoControl.h"

// A DeviceService for tests: one meter from the plug-in on one libmodbus line, polled on a
// thread of its own that stands for the line's thread and runs queued work between polls.
class TestLineService : public DeviceService {
 public:
  struct Options {
    uint32_t data_id = 12;
    std::string line;      // the simulator's pty
    int interval_ms = 50;  // from the start of one poll to the next
    size_t queue_capacity = 8;
    int timeout_ms = 100;  // the device's answer time-out
  };

  explicit TestLineService(const Options& options);
  ~TestLineService() override;

  // Ends the line thread; work still queued is dropped.
  void Stop();
  // Waits until `rounds` rounds have completed; false after `patience`.
  bool WaitForRounds(int rounds, std::chrono::seconds patience = std::chrono::seconds(30));

  // Waits until `jobs` jobs wait in the queue; false after `patience`.
  bool WaitForQueued(size_t jobs, std::chrono::seconds patience = std::chrono::seconds(30));

  std::vector<DeviceView> Devices() const override;
  bool Device(uint32_t data_id, DeviceView& view) const override;
  Submitted Submit(uint32_t data_id, Job job) override;
  void AddObserver(DeviceObserver*) override {}

 private:
  void Loop();
  void Poll();

  const Options options_;
  PluginLibrary library_;
  DeviceRegistry controller_{3};
  DeviceRegistry::Entry* entry_ = nullptr;
  IoControl::Result snapshot_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable polled_;  // after each poll and each job queued
  std::deque<Job> jobs_;
  bool stopping_ = false;
  DeviceView view_;
  std::thread thread_;
};

#endif
