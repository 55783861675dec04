#ifndef QOR_CONTROLLER_SERVICE_DEVICEOBSERVER_H
#define QOR_CONTROLLER_SERVICE_DEVICEOBSERVER_H

#include <cstdint>
#include <string>

#include "service/IoControl.h"

class DeviceStats;

// A completed round, polled or handed back from the record cache at start-up.
struct RoundEvent {
  uint32_t data_id = 0;
  bool from_cache = false;
  // The round's one stamp, milliseconds since 1970 UTC: the history row, the view, MQTT and
  // the metrics all give this time.
  int64_t utc_ms = 0;
  std::string snapshot;  // request 801's text after the round, as the plug-in wrote it; empty if not taken
};

// One poll of a device, or the round its cached record completed at start-up.
struct PollEvent {
  uint32_t data_id = 0;
  int poll = 0;  // from 1; 0 for the cached record
  bool from_cache = false;
  bool completed = false;              // the poll completed a round
  const DeviceStats* stats = nullptr;  // the device's counters and state after it
  std::string stored;                  // the store's word on the round: "queued", "not stored"; empty for none
  int64_t start_ms = 0;                // when the poll began and ended (UTC ms); 0 for the cached record
  int64_t end_ms = 0;
  const IoControl::Result* snapshot = nullptr;  // request 801 after a completed round, when taken
};

// Told of every poll, every completed round and every change of a device's state. Called on
// the device's line thread: an observer formats or queues what it needs and returns at once,
// and never calls back into the service from here.
class DeviceObserver {
 public:
  virtual ~DeviceObserver() = default;
  // Whether the line takes the snapshot (request 801) after each round for this observer.
  virtual bool WantsSnapshots() const { return true; }
  virtual void OnPoll(const PollEvent&) {}
  virtual void OnRound(const RoundEvent&) {}
  // `state`: "unknown", "online" or "offline".
  virtual void OnState(uint32_t, const std::string&) {}
};

#endif
