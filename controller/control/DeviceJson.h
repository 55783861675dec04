#ifndef QOR_CONTROLLER_CONTROL_DEVICEJSON_H
#define QOR_CONTROLLER_CONTROL_DEVICEJSON_H

#include <json/json.h>

#include "service/DeviceService.h"

// A device as GET /devices and the event stream show it.
namespace DeviceJson {

// {"dataId", "line", "state", "stateSinceUtcMs", "intervalMs", "counters", "hasRound",
//  "lastRoundUtcMs", "lastRoundLocal", "values"}, the last three after a round; "values" has
// the quantities in their units by name (null while no snapshot was taken).
Json::Value Of(const DeviceService::DeviceView& view);

}  // namespace DeviceJson

#endif
