/*
 * Turns the service's view of a device and the table of quantities into JSON values for the
 * control endpoint. Both functions build a new value from what they are given or from the table
 * and keep no state between calls.
 */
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
    uint16_t words[48];
    // A default Json::Value is null and stays so when Words refuses the record, so the "values"
    // key is present after a round either way.
    Json::Value values;
    if (Quantities::Words(view.record, words)) {
      values = Json::Value(Json::objectValue);
      for (const Quantity& q : Quantities::All()) values[q.name] = Quantities::Value(q, words);
    }
    d["values"] = values;
  }
  return d;
}

Json::Value DeviceJson::Quantities() {
  // The first register the meter is polled from: word i is register 10 + i.
  static const int kFirstRegister = 10;
  Json::Value list(Json::arrayValue);
  for (const Quantity& q : ::Quantities::All()) {
    Json::Value item(Json::objectValue);
    item["name"] = q.name;
    item["key"] = q.key;
    item["label"] = q.label;
    item["unit"] = q.unit;
    item["decimals"] = q.decimals;
    item["factor"] = q.factor;
    // Word 0 is listed as address 10 and word 5 as address 15.
    item["address"] = kFirstRegister + q.word;
    list.append(item);
  }
  return list;
}
