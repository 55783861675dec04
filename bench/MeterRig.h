#ifndef QLT507D_BENCH_METERRIG_H
#define QLT507D_BENCH_METERRIG_H

#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

#include "BenchMeter.h"
#include "RecordingController.h"

// One meter on the runtime with the in-memory line: the controller stores nothing, the line
// keeps no requests and answers every read at once, inside the exchange, so a poll is one
// whole round. The first round is done, and the snapshot built, before the rig is handed out.
class MeterRig {
 public:
  MeterRig();

  // Plausible readings of a loaded three-phase meter, registers 10 to 57.
  static std::vector<uint16_t> Readings();

  BenchMeter& meter() { return meter_; }
  RecordingController& controller() { return controller_; }

  // One poll: the read goes out and its answer completes the round before this returns.
  void Poll() { meter_.RefreshStatus(); }
  // Whether a poll completes a round right away: status_ goes from 0 to 1, nothing in flight.
  bool PollCompletesRound();
  // Request 801; throws if it fails.
  std::string SnapshotText();
  // The snapshot document, through request 803.
  const Json::Value& Document();

 private:
  RecordingController controller_;
  BenchMeter meter_;
};

#endif
