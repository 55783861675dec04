/*
 * Each topic is the configured prefix plus fixed or per-device parts: with prefix "site", device 7
 * and leaf "cmd" give "site/7/cmd".
 */
#include "mqtt/MqttTopics.h"

namespace MqttTopics {

std::string Status(const MqttConfig& config) { return config.topic_prefix + "/status"; }

std::string Counters(const MqttConfig& config) { return config.topic_prefix + "/counters"; }

std::string Device(const MqttConfig& config, uint32_t data_id, const char* leaf) {
  return config.topic_prefix + "/" + std::to_string(data_id) + "/" + leaf;
}

// In a subscription + matches exactly one topic level, so "site/7/cmd" arrives here but
// "site/7/cmd/result" does not.
std::string Commands(const MqttConfig& config) { return config.topic_prefix + "/+/cmd"; }

}  // namespace MqttTopics
