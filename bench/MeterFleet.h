#ifndef QLT507D_BENCH_METERFLEET_H
#define QLT507D_BENCH_METERFLEET_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "RecordingController.h"
#include "SPModbus.h"

// N meters made by the plug-in's provider, as a controller makes them, on one controller that
// stores nothing and one in-memory line that answers at once. Each has completed a round and
// built its snapshot; the heap they hold then is counted meter by meter.
class MeterFleet {
 public:
  explicit MeterFleet(size_t meters);

  // Whether every meter completed its round and answered its snapshot.
  bool ok() const { return ok_; }
  size_t size() const { return meters_.size(); }

  // One round of each meter, one after the other.
  void PollAll() {
    for (const std::unique_ptr<SPModbus>& meter : meters_) meter->RefreshStatus();
  }

  // Heap bytes (usable block sizes) and blocks each meter holds after its round and snapshot.
  double BytesPerMeter() const { return bytes_per_meter_; }
  double AllocationsPerMeter() const { return allocations_per_meter_; }

 private:
  bool Add(uint32_t data_id);

  RecordingController controller_;
  std::vector<std::unique_ptr<SPModbus> > meters_;
  bool ok_;
  double bytes_per_meter_;
  double allocations_per_meter_;
};

#endif
