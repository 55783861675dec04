#include "control/DeviceJson.h"

#include "base/Quantities.h"

Json::Value DeviceJson::Of(const DeviceService::DeviceView& view) {
  Json::Value d(Json::objectValue);
  d["dataId"] = view.data_id;
  d["line"] = view.line;
  d["state"] = view.state;
  d["stateSinceUtcMs"] = static_cast<Json::Int64>(view.state_since_utc_ms);
  d["intervalMs"] = view.interval_ms;
  d["counters"] = view.counters;
  d["hasRound"] = view.has_round;
  if (view.has_round) {
    d["lastRoundUtcMs"] = static_cast<Json::Int64>(view.last_round_utc_ms);
    d["lastRoundLocal"] = view.last_round_local;
    d["values"] = Quantities::Values(view.snapshot);
  }
  return d;
}
