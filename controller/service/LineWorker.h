#ifndef QOR_CONTROLLER_LINEWORKER_H
#define QOR_CONTROLLER_LINEWORKER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/DeviceRegistry.h"
#include "service/DeviceService.h"
#include "service/IoControl.h"
#include "service/Schedule.h"

// One line (a serial device path or a TCP address) and its thread. The devices on the line
// are polled one after another on their schedule, and the jobs queued for them run between
// two polls: every call into these devices, once the line has started, is made on this
// thread. Other threads see the devices only through the views, copied after each poll and
// each job, and reach them only through Submit.
class LineWorker {
 public:
  struct Settings {
    int rounds = 0;  // polls per device, then the device is done; 0: no end
  };
  static constexpr size_t kQueueLimit = 32;

  // `observers` outlives the worker; `on_end` runs on the line's thread when it ends.
  LineWorker(const std::string& line, DeviceRegistry& controller, const std::vector<DeviceObserver*>& observers,
             const Settings& settings, std::function<void()> on_end);
  ~LineWorker();
  LineWorker(const LineWorker&) = delete;
  LineWorker& operator=(const LineWorker&) = delete;

  // Before Start.
  void Add(DeviceRegistry::Entry& entry, int interval_ms, int retry_max_ms);
  // Before Start: the line hands the device its cached record first thing on its thread.
  void RestoreFirst(uint32_t data_id);

  void Start();
  // Asks the thread to end after the poll or job in progress; queued jobs are dropped.
  void Stop();
  void Join();
  // The thread has ended: every device had its rounds, or Stop was called.
  bool Ended() const;
  // From the next round on, each round's snapshot is taken for the view (any thread).
  void WantSnapshots() { snapshots_wanted_ = true; }

  const std::string& Line() const { return line_; }
  bool Has(uint32_t data_id) const;
  // `after_polled_round`: the job waits until the device has completed a polled round.
  DeviceService::Submitted Submit(uint32_t data_id, DeviceService::Job job, bool after_polled_round);
  bool View(uint32_t data_id, DeviceService::DeviceView& view) const;
  // A copy of the device's counters as of its last poll or job.
  bool Counters(uint32_t data_id, DeviceStats& stats) const;

 private:
  struct Device {
    Device(DeviceRegistry::Entry& e, int interval, int retry_max)
        : entry(e), interval_ms(interval), retry_max_ms(retry_max), stats(e.stats) {}
    DeviceRegistry::Entry& entry;
    const int interval_ms;
    const int retry_max_ms;
    size_t schedule_index = 0;
    int turns = 0;  // polls made
    bool restore = false;
    DeviceStats::State told_state = DeviceStats::State::Unknown;
    IoControl::Result snapshot;  // the last request 801, for the output and the view
    std::string snapshot_error;  // what the last request 801 threw, if it threw
    // Guarded by mutex_:
    bool polled_round = false;
    std::vector<DeviceService::Job> held;  // waiting for the first polled round
    DeviceService::DeviceView view;
    DeviceStats stats;
  };
  struct Queued {
    Device* device;
    DeviceService::Job job;
  };

  void Run();
  void Restore(Device& d);
  void Turn(Device& d);
  void Poll(Device& d);
  void RunJob(Queued& queued);
  // Request 801 into d.snapshot; what it throws is reported, and the snapshot is empty.
  void Snapshot(Device& d);
  // After a poll (`poll` completed by the caller with what only it knows), a skipped turn or a
  // job (`poll` null): copies the device's view for other threads and tells the observers of the
  // poll, the round and a change of state.
  void Report(Device& d, PollEvent* poll);
  Device* Find(uint32_t data_id) const;
  bool WantsSnapshots() const;

  const std::string line_;
  DeviceRegistry& controller_;
  const std::vector<DeviceObserver*>& observers_;
  const Settings settings_;
  const std::function<void()> on_end_;

  std::vector<std::unique_ptr<Device> > devices_;
  Schedule schedule_;  // the line thread's alone once it runs
  bool told_overrun_ = false;
  std::atomic<bool> snapshots_wanted_{false};

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Queued> queue_;
  bool stopping_ = false;
  bool ended_ = false;
  std::thread thread_;
};

#endif
