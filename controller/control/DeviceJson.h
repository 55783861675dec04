#ifndef QOR_CONTROLLER_CONTROL_DEVICEJSON_H
#define QOR_CONTROLLER_CONTROL_DEVICEJSON_H

#include <json/json.h>

#include "service/DeviceService.h"

// A device as GET /devices and the event stream show it, and the quantities as GET /quantities
// lists them.
namespace DeviceJson {

// {"dataId", "line", "state", "stateSinceUtcMs", "intervalMs", "counters", "hasRound",
//  "lastRoundUtcMs", "lastRoundLocal", "values"}, the last three after a round; "values" has
// the quantities in their units by name, from the round's record (null for a record of
// another length).
Json::Value Of(const DeviceService::DeviceView& view);
// [{"name", "key", "label", "unit", "decimals", "factor", "address"}] in the table's order.
Json::Value Quantities();

}  // namespace DeviceJson

#endif
