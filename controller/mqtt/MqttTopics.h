#ifndef QOR_CONTROLLER_MQTT_MQTTTOPICS_H
#define QOR_CONTROLLER_MQTT_MQTTTOPICS_H

#include <cstdint>
#include <string>

#include "mqtt/MqttConfig.h"

// The topics of one host under its prefix.
namespace MqttTopics {

// <prefix>/status: the host's "online" / "offline", retained, and its last will.
std::string Status(const MqttConfig& config);
// <prefix>/counters: the reporter's own counters.
std::string Counters(const MqttConfig& config);
// <prefix>/<dataId>/<leaf>: "round", "state", "counters", "cmd", "cmd/result".
std::string Device(const MqttConfig& config, uint32_t data_id, const char* leaf);
// <prefix>/+/cmd: the command topics of every device, to subscribe to.
std::string Commands(const MqttConfig& config);

}  // namespace MqttTopics

#endif
