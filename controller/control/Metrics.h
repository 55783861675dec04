#ifndef QOR_CONTROLLER_METRICS_H
#define QOR_CONTROLLER_METRICS_H

#include <cstdint>
#include <string>
#include <vector>

#include "service/DeviceService.h"

// The devices in the Prometheus text exposition format 0.0.4: each device's counters, its
// state, the age of its last round and the numbers of its snapshot, labelled by data id.
class Metrics {
 public:
  static const char* ContentType() { return "text/plain; version=0.0.4; charset=utf-8"; }

  // `now_utc_ms`: the moment the ages are taken from.
  static std::string Render(const std::vector<DeviceService::DeviceView>& devices, int64_t now_utc_ms);
  // A label value with backslash, double quote and line feed escaped.
  static std::string EscapeLabel(const std::string& value);
  // "crcErrors" -> "crc_errors".
  static std::string SnakeCase(const std::string& name);
};

#endif
