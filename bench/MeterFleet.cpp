#include "MeterFleet.h"

#include <json/json.h>

#include "HeapCounter.h"
#include "MeterRig.h"
#include "QLT507DProvider.h"
#include "StdoutToNull.h"

MeterFleet::MeterFleet(size_t meters) : ok_(true), bytes_per_meter_(0), allocations_per_meter_(0) {
  controller_.recording = false;
  controller_.link().SetRecording(false);
  controller_.link().AnswerReadsWith(MeterRig::Readings());
  StdoutToNull quiet;

  // Process-wide state made lazily on first use (the stdio buffer, the time zone, the
  // libraries' statics) is made by a meter that is gone before the count starts.
  ok_ = Add(0);
  meters_.clear();
  meters_.reserve(meters);
  // The test controller notes the port settings each meter asks for; that heap is its own.
  controller_.ports_asked.clear();
  controller_.ports_asked.shrink_to_fit();

  const HeapStats before = HeapNow();
  for (size_t i = 0; i < meters && ok_; ++i) ok_ = Add(static_cast<uint32_t>(i + 1));
  controller_.ports_asked.clear();
  controller_.ports_asked.shrink_to_fit();
  const HeapStats after = HeapNow();

  if (meters > 0) {
    bytes_per_meter_ = static_cast<double>(after.live_bytes - before.live_bytes) / static_cast<double>(meters);
    allocations_per_meter_ = static_cast<double>(after.allocations - before.allocations) / static_cast<double>(meters);
  }
}

bool MeterFleet::Add(uint32_t data_id) {
  const QLT507DProvider provider;
  meters_.emplace_back(provider.create());
  SPModbus& meter = *meters_.back();
  meter.AttachController(&controller_);
  meter.data_id_ = data_id;
  meter.InitSetting(Json::Value(Json::objectValue));
  meter.RefreshStatus();
  char out[4096];
  int used = 0;
  return meter.data_ready_ && meter.DeviceIoControl(801, nullptr, 0, out, sizeof out, used) == 0;
}
