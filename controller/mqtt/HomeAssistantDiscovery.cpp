#include "mqtt/HomeAssistantDiscovery.h"

namespace {

// The snapshot shows each register word as it is (the powers divided by 1000): the factors
// turn them into the unit of the meter's register layout.
const std::vector<HomeAssistantDiscovery::Quantity> kQuantities = {
    {"Ua", "ua", "Phase A voltage", "voltage", "V", "0.1", "measurement"},
    {"Ub", "ub", "Phase B voltage", "voltage", "V", "0.1", "measurement"},
    {"Uc", "uc", "Phase C voltage", "voltage", "V", "0.1", "measurement"},
    {"Uab", "uab", "Line voltage A-B", "voltage", "V", "0.1", "measurement"},
    {"Ubc", "ubc", "Line voltage B-C", "voltage", "V", "0.1", "measurement"},
    {"Uca", "uca", "Line voltage C-A", "voltage", "V", "0.1", "measurement"},
    {"Ia", "ia", "Phase A current", "current", "A", "0.01", "measurement"},
    {"Ib", "ib", "Phase B current", "current", "A", "0.01", "measurement"},
    {"Ic", "ic", "Phase C current", "current", "A", "0.01", "measurement"},
    {"Pa", "pa", "Phase A active power", "power", "kW", "", "measurement"},
    {"Pb", "pb", "Phase B active power", "power", "kW", "", "measurement"},
    {"Pc", "pc", "Phase C active power", "power", "kW", "", "measurement"},
    {"P\xe6\x80\xbb", "p_total", "Total active power", "power", "kW", "", "measurement"},
    {"Qa", "qa", "Phase A reactive power", "reactive_power", "kvar", "", "measurement"},
    {"Qb", "qb", "Phase B reactive power", "reactive_power", "kvar", "", "measurement"},
    {"Qc", "qc", "Phase C reactive power", "reactive_power", "kvar", "", "measurement"},
    {"Q\xe6\x80\xbb", "q_total", "Total reactive power", "reactive_power", "kvar", "", "measurement"},
    {"S\xe6\x80\xbb", "s_total", "Total apparent power", "apparent_power", "kVA", "", "measurement"},
    {"\xe5\x8a\x9f\xe7\x8e\x87\xe5\x9b\xa0\xe6\x95\xb0", "power_factor", "Power factor", "power_factor", "", "0.001",
     "measurement"},
    {"\xe7\x94\xb5\xe5\x8e\x8b\xe9\xa2\x91\xe7\x8e\x87", "frequency", "Voltage frequency", "frequency", "Hz", "0.01",
     "measurement"},
    {"\xe6\xad\xa3\xe5\x90\x91\xe6\x9c\x89\xe5\x8a\x9f\xe7\x94\xb5\xe8\x83\xbd", "forward_active_energy",
     "Forward active energy", "energy", "kWh", "0.1", "total_increasing"},
    {"\xe5\x8f\x8d\xe5\x90\x91\xe6\x9c\x89\xe5\x8a\x9f\xe7\x94\xb5\xe8\x83\xbd", "reverse_active_energy",
     "Reverse active energy", "energy", "kWh", "0.1", "total_increasing"},
    {"\xe6\x84\x9f\xe6\x80\xa7\xe6\x97\xa0\xe5\x8a\x9f\xe7\x94\xb5\xe8\x83\xbd", "inductive_reactive_energy",
     "Inductive reactive energy", "reactive_energy", "kvarh", "0.1", "total_increasing"},
    {"\xe5\xae\xb9\xe6\x80\xa7\xe6\x97\xa0\xe5\x8a\x9f\xe7\x94\xb5\xe8\x83\xbd", "capacitive_reactive_energy",
     "Capacitive reactive energy", "reactive_energy", "kvarh", "0.1", "total_increasing"},
};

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

const std::vector<HomeAssistantDiscovery::Quantity>& HomeAssistantDiscovery::Quantities() { return kQuantities; }

std::string HomeAssistantDiscovery::NodeId(const MqttConfig& config, uint32_t data_id) {
  return Slug(config.topic_prefix) + "_" + std::to_string(data_id);
}

std::vector<HomeAssistantDiscovery::Config> HomeAssistantDiscovery::Configs(const MqttConfig& config,
                                                                            uint32_t data_id) {
  const std::string node = NodeId(config, data_id);
  const std::string base = config.topic_prefix + "/" + std::to_string(data_id);
  Json::Value device(Json::objectValue);
  device["identifiers"].append(node);
  device["name"] = "QLT507D " + std::to_string(data_id) + " (" + config.topic_prefix + ")";
  device["manufacturer"] = "QLT507D";
  device["model"] = "QLT507D three-phase power meter";
  Json::Value availability(Json::arrayValue);
  // The meter's state alone stays "online" on the broker when the host dies; the host's
  // status carries its last will.
  availability.append(Availability(config.topic_prefix + "/status"));
  availability.append(Availability(base + "/state"));

  std::vector<Config> configs;
  for (const Quantity& q : kQuantities) {
    Config c;
    c.topic = config.discovery_prefix + "/sensor/" + node + "/" + q.object_id + "/config";
    Json::Value& p = c.payload;
    p["name"] = q.name;
    p["unique_id"] = node + "_" + q.object_id;
    p["object_id"] = node + "_" + q.object_id;
    p["state_topic"] = base + "/round";
    const std::string value = std::string("value_json.snapshot['") + q.key + "']";
    p["value_template"] =
        std::string(q.scale).empty() ? "{{ " + value + " }}" : "{{ (" + value + " * " + q.scale + ") | round(3) }}";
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
