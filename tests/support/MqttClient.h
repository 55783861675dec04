#ifndef QLT507D_TESTS_MQTT_MQTTCLIENT_H
#define QLT507D_TESTS_MQTT_MQTTCLIENT_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

// A test's own MQTT client (libmosquitto, its network thread): subscribes to one filter at
// QoS 1 and keeps every message in arrival order. With a `session` id it keeps a session on
// the broker, so messages published while it is away wait for it; it reconnects by itself.
class MqttClient {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    bool retain = false;
  };

  MqttClient(int port, const std::string& filter, const std::string& session = "");
  ~MqttClient();

  // Waits (up to a generous patience) until `condition` holds over the messages so far.
  bool WaitFor(const std::function<bool(const std::vector<Message>&)>& condition);
  std::vector<Message> Messages() const;
  std::vector<Message> On(const std::string& topic) const;
  void Publish(const std::string& topic, const std::string& payload, bool retain = false);

 private:
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);

  std::string filter_;
  mosquitto* mosq_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool subscribed_ = false;
  std::vector<Message> messages_;
};

#endif
