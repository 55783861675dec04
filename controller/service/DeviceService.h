#ifndef QOR_CONTROLLER_DEVICESERVICE_H
#define QOR_CONTROLLER_DEVICESERVICE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <json/json.h>

#include "service/DeviceObserver.h"

class DeviceStats;
class SPModbus;

// The running host as its front ends (the control endpoint, MQTT) see it: a view of each
// device, safe to take from any thread, and a way to run work on a device's line thread.
class DeviceService {
 public:
  struct DeviceView {
    uint32_t data_id = 0;
    std::string line;                // the line it is polled on: a device path or host:port
    std::string state;               // "unknown", "online" or "offline"
    int64_t state_since_utc_ms = 0;  // when it took that state (unknown: since the line was set up)
    int interval_ms = 0;             // its period; 0: polled back to back
    Json::Value counters;            // the same object as the --json "counters"
    bool has_round = false;          // a round completed, polled or from the cache
    int64_t last_round_utc_ms = 0;
    std::string last_round_local;  // the controller's local time text of that round
    std::string snapshot;          // request 801's text after the last completed round; empty before
    std::string record;            // the record of that round as the device published it; empty before
  };

  enum class Submitted { Queued, UnknownDevice, QueueFull, Stopping };
  // Runs on the device's line thread, between two polls, never inside one.
  using Job = std::function<void(SPModbus& device, DeviceStats& stats)>;

  virtual ~DeviceService() = default;

  virtual std::vector<DeviceView> Devices() const = 0;
  // False when no device has this data id.
  virtual bool Device(uint32_t data_id, DeviceView& view) const = 0;
  // Queues `job` for the device's line; it runs once, or not at all when the answer is not
  // Queued. A caller that waits for it waits with a deadline: the line may be stopping.
  virtual Submitted Submit(uint32_t data_id, Job job) = 0;
  // Observers are added before the lines start and outlive them.
  virtual void AddObserver(DeviceObserver* observer) = 0;
  // A front end that shows the snapshot (the view's `snapshot`) asks for it: from the next
  // round on, every round's snapshot is taken for the view. Until then a quiet host takes none.
  virtual void WantSnapshots() {}
};

#endif
