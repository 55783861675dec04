/*
 * Builds the MQTT discovery messages from which Home Assistant sets up one sensor for each
 * quantity of a meter. Configs makes the device and availability parts once, then walks the
 * quantities, with ObjectId naming the sensor and ValueTemplate telling how to read it. Home
 * Assistant knows a sensor by its unique_id, made of node id and object id, so a change to either
 * makes new entities beside the old ones.
 */
#include "mqtt/HomeAssistantDiscovery.h"

#include <cstdio>

#include "base/Quantities.h"
#include "mqtt/MqttTopics.h"

namespace {

// A quantity's object id: its snapshot symbol in lower case ("ua", "p_total" for P总), or its
// name where the symbol has no Latin letters ("power_factor" for 功率因数).
std::string ObjectId(const Quantity& q) {
  static const std::string kTotal = "总";
  std::string symbol = q.key;
  std::string suffix;
  // Sizes are in bytes. A symbol that is nothing but the suffix is not cut, and so falls back to
  // the quantity's name below.
  if (symbol.size() > kTotal.size() && symbol.compare(symbol.size() - kTotal.size(), kTotal.size(), kTotal) == 0) {
    symbol.erase(symbol.size() - kTotal.size());
    suffix = "_total";
  }
  for (char& c : symbol) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Any byte that is not a letter, a digit included, gives up the symbol and its suffix for the
    // name.
    if (c < 'a' || c > 'z') return q.name;
  }
  return symbol + suffix;
}

// The round's snapshot member in the quantity's unit, as Home Assistant's template reads it.
std::string ValueTemplate(const Quantity& q) {
  const std::string value = std::string("value_json.snapshot['") + q.key + "']";
  const double factor = Quantities::SnapshotFactor(q);
  // A factor of 0.001 gives a template that multiplies the member by 0.001 and rounds to three
  // decimals; a factor of 1 leaves the number as it is.
  if (factor == 1) return "{{ " + value + " }}";
  char text[32];
  std::snprintf(text, sizeof text, "%g", factor);
  return "{{ (" + value + " * " + text + ") | round(3) }}";
}

// Keeps the node id to one topic level: a prefix of "plant/a 1" becomes "plant_a_1", where a kept
// slash would split the discovery topic.
std::string Slug(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? c : '_';
  }
  return out;
}

Json::Value Availability(const std::string& topic) {
  Json::Value a(Json::objectValue);
  a["topic"] = topic;
  a["payload_available"] = "online";
  a["payload_not_available"] = "offline";
  return a;
}

}  // namespace

std::string HomeAssistantDiscovery::NodeId(const MqttConfig& config, uint32_t data_id) {
  return Slug(config.topic_prefix) + "_" + std::to_string(data_id);
}

std::vector<HomeAssistantDiscovery::Config> HomeAssistantDiscovery::Configs(const MqttConfig& config,
                                                                            uint32_t data_id) {
  const std::string node = NodeId(config, data_id);
  Json::Value device(Json::objectValue);
  // Sensors with the same identifier are grouped by Home Assistant as one device.
  device["identifiers"].append(node);
  device["name"] = "QLT507D " + std::to_string(data_id) + " (" + config.topic_prefix + ")";
  device["manufacturer"] = "QLT507D";
  device["model"] = "QLT507D three-phase power meter";
  Json::Value availability(Json::arrayValue);
  // The meter's state alone stays "online" on the broker when the host dies; the host's
  // status carries its last will.
  availability.append(Availability(MqttTopics::Status(config)));
  availability.append(Availability(MqttTopics::Device(config, data_id, "state")));

  std::vector<Config> configs;
  for (const Quantity& q : Quantities::All()) {
    const std::string object_id = ObjectId(q);
    Config c;
    c.topic = config.discovery_prefix + "/sensor/" + node + "/" + object_id + "/config";
    Json::Value& p = c.payload;
    p["name"] = q.label;
    p["unique_id"] = node + "_" + object_id;
    p["object_id"] = node + "_" + object_id;
    p["state_topic"] = MqttTopics::Device(config, data_id, "round");
    p["value_template"] = ValueTemplate(q);
    p["availability"] = availability;
    p["availability_mode"] = "all";
    p["device"] = device;
    if (q.device_class[0] != '\0') p["device_class"] = q.device_class;
    if (q.unit[0] != '\0') p["unit_of_measurement"] = q.unit;
    p["state_class"] = q.state_class;
    p["qos"] = config.qos;
    configs.push_back(c);
  }
  return configs;
}
