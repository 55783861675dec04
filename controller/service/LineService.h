#ifndef QOR_CONTROLLER_LINESERVICE_H
#define QOR_CONTROLLER_LINESERVICE_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/DeviceRegistry.h"
#include "service/DeviceService.h"
#include "service/LineWorker.h"

// The running host: one LineWorker per line, the devices grouped by their line in the order
// configured. Views and Submit are safe from any thread once the lines are set up.
class LineService : public DeviceService {
 public:
  // `on_line_end` runs on a line's thread when that line ends.
  LineService(DeviceRegistry& controller, const LineWorker::Settings& settings, std::function<void()> on_line_end);
  ~LineService() override;

  // Before Start, after the controller's CheckLines.
  void Add(DeviceRegistry::Entry& entry, int interval_ms, int retry_max_ms);
  // Before Start: the device's line hands it its cached record, and reports the round it
  // completes, before its first poll.
  void Restore(DeviceRegistry::Entry& entry);
  void Start();
  // Every line ends after the poll or job in progress.
  void Stop();
  void Join();
  // Every line has ended.
  bool Ended() const;

  // The job waits until the device has completed a polled round, then runs before its next
  // poll; with --rounds it still runs when that round was the device's last.
  Submitted SubmitAfterPolledRound(uint32_t data_id, Job job);
  // A copy of the device's counters as of its last poll or job; false for no such device.
  bool Counters(uint32_t data_id, DeviceStats& stats) const;
  // The devices' data ids, in the order configured.
  const std::vector<uint32_t>& Order() const { return order_; }

  std::vector<DeviceView> Devices() const override;
  bool Device(uint32_t data_id, DeviceView& view) const override;
  Submitted Submit(uint32_t data_id, Job job) override;
  void AddObserver(DeviceObserver* observer) override;
  void WantSnapshots() override;

 private:
  LineWorker* LineOf(uint32_t data_id) const;

  DeviceRegistry& controller_;
  const LineWorker::Settings settings_;
  const std::function<void()> on_line_end_;
  std::vector<DeviceObserver*> observers_;
  std::vector<std::unique_ptr<LineWorker> > lines_;
  std::map<std::string, LineWorker*> by_key_;  // the lines by the device they lead to
  std::vector<uint32_t> order_;                // the devices as configured
  bool started_ = false;
};

#endif
