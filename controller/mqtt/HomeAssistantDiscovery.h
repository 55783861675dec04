#ifndef QOR_CONTROLLER_HOMEASSISTANTDISCOVERY_H
#define QOR_CONTROLLER_HOMEASSISTANTDISCOVERY_H

#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

#include "mqtt/MqttConfig.h"

// Home Assistant's MQTT discovery for one meter: a retained sensor configuration per snapshot
// quantity under <discoveryPrefix>/sensor/<node>/<object>/config, all of one device, read
// from the meter's round topic and available while both the host and the meter are online.
class HomeAssistantDiscovery {
 public:
  struct Quantity {
    const char* key;        // the snapshot member, UTF-8
    const char* object_id;  // ASCII, for topics and ids
    const char* name;
    const char* device_class;  // empty: none
    const char* unit;          // empty: none
    const char* scale;         // the factor from the snapshot's number to the unit; empty: 1
    const char* state_class;
  };
  struct Config {
    std::string topic;
    Json::Value payload;
  };

  static const std::vector<Quantity>& Quantities();
  // The node id of a meter: the topic prefix and its data id, as [a-zA-Z0-9_-].
  static std::string NodeId(const MqttConfig& config, uint32_t data_id);
  static std::vector<Config> Configs(const MqttConfig& config, uint32_t data_id);
};

#endif
