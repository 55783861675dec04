#ifndef QOR_CONTROLLER_MQTT_MQTTPAYLOADS_H
#define QOR_CONTROLLER_MQTT_MQTTPAYLOADS_H

#include <cstdint>
#include <string>

#include <json/json.h>

#include "mqtt/MqttQueue.h"
#include "service/DeviceService.h"

// What the reporter publishes about the host and its devices, one compact JSON text each.
class MqttPayloads {
 public:
  // <prefix>/<dataId>/round: the round's times, its source and its snapshot as the plug-in
  // wrote it.
  static std::string Round(const RoundEvent& round, uint64_t seq);
  // <prefix>/<dataId>/state: "online" or "offline"; empty for "unknown" (before the first
  // poll), which says nothing a subscriber can use.
  static std::string State(const std::string& state);
  // <prefix>/<dataId>/counters: the device's state and counters, and its last round.
  static std::string DeviceCounters(const DeviceService::DeviceView& device);
  // <prefix>/counters: the reporter's own queue and connections.
  static std::string ReporterCounters(const MqttQueue& queue, int queue_max, uint64_t connects);
};

#endif
