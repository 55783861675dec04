#ifndef QOR_CONTROLLER_MQTT_MQTTCOMMANDS_H
#define QOR_CONTROLLER_MQTT_MQTTCOMMANDS_H

#include <functional>
#include <string>

#include "mqtt/MqttConfig.h"
#include "service/DeviceService.h"

// The command topics, <prefix>/<dataId>/cmd ("commands": true): a control request in the
// control endpoint's JSON, run on the device's line. Its answer, or why it did not run, goes
// to <prefix>/<dataId>/cmd/result.
class MqttCommands {
 public:
  // Queues a message for the broker; called on any thread.
  using Send = std::function<void(const std::string& topic, const std::string& payload)>;

  MqttCommands(const MqttConfig& config, DeviceService& service, Send send)
      : config_(config), service_(service), send_(std::move(send)) {}

  // A message on one of the subscribed topics (MqttTopics::Commands).
  void OnMessage(const std::string& topic, const std::string& payload, bool retained);

 private:
  const MqttConfig& config_;
  DeviceService& service_;
  const Send send_;
};

#endif
