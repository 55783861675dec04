#ifndef QOR_CONTROLLER_HOMEASSISTANTDISCOVERY_H
#define QOR_CONTROLLER_HOMEASSISTANTDISCOVERY_H

#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

#include "mqtt/MqttConfig.h"

// Home Assistant's MQTT discovery for one meter: a retained sensor configuration per snapshot
// quantity (base/Quantities) under <discoveryPrefix>/sensor/<node>/<object>/config, all of one
// device, read from the meter's round topic and available while both the host and the meter
// are online.
class HomeAssistantDiscovery {
 public:
  struct Config {
    std::string topic;
    Json::Value payload;
  };

  // The node id of a meter: the topic prefix and its data id, as [a-zA-Z0-9_-].
  static std::string NodeId(const MqttConfig& config, uint32_t data_id);
  static std::vector<Config> Configs(const MqttConfig& config, uint32_t data_id);
};

#endif
