#ifndef QOR_CONTROLLER_MQTTREPORTER_H
#define QOR_CONTROLLER_MQTTREPORTER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/MqttCommands.h"
#include "mqtt/MqttConfig.h"
#include "mqtt/MqttQueue.h"
#include "service/DeviceService.h"

struct mosquitto;
struct mosquitto_message;

// Reports the running host to an MQTT broker, on a thread of its own:
//   <prefix>/status              "online" / "offline", retained, "offline" also as the last will
//   <prefix>/<dataId>/state      "online" / "offline", retained
//   <prefix>/<dataId>/round      each completed round: its times, source and snapshot
//   <prefix>/<dataId>/counters   the device's counters, every countersIntervalS
//   <prefix>/counters            the reporter's own counters, as often
//   <prefix>/<dataId>/cmd        with "commands": a control request, answered on .../cmd/result
// and Home Assistant's discovery for each meter. Everything but the status and discovery goes
// through one bounded queue, so a broker that is away loses nothing that fits in it.
class MqttReporter : public DeviceObserver {
 public:
  MqttReporter(const MqttConfig& config, DeviceService& service);
  ~MqttReporter() override;
  MqttReporter(const MqttReporter&) = delete;
  MqttReporter& operator=(const MqttReporter&) = delete;

  // Before the service's lines start.
  bool Start(std::string& error);
  // After the lines have ended: what is queued is sent while the broker takes it (at most a
  // few seconds), then the status goes "offline" and the connection is closed.
  void Stop();

  void OnRound(const RoundEvent& round) override;
  void OnState(uint32_t data_id, const std::string& state) override;

 private:
  using Steady = std::chrono::steady_clock;

  void Run();
  bool Connect();
  void Disconnected(const std::string& why);
  void OnConnected(int rc);
  void Accepted();
  void OnPublished(int mid);
  void ProcessAcks();
  void SendQueued();
  // An MQTT publication at once, outside the queue: what each connection starts with.
  void PublishToBroker(const std::string& topic, const std::string& payload, bool retain);
  // The devices' and the reporter's counters, into the queue.
  void QueueCounters();
  void Enqueue(const std::string& topic, const std::string& payload, bool retain);
  void Wake();

  static void ConnectCallback(mosquitto*, void* self, int rc);
  static void PublishCallback(mosquitto*, void* self, int mid);
  static void MessageCallback(mosquitto*, void* self, const mosquitto_message* message);

  const MqttConfig config_;
  DeviceService& service_;
  MqttQueue queue_;
  MqttCommands commands_;
  int wake_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  // The reporter's thread only.
  mosquitto* mosq_ = nullptr;
  bool connected_ = false;  // the broker accepted the connection
  bool accepted_ = false;   // it just did: what each connection starts with is still to go
  bool refused_ = false;    // the broker refused the connection
  std::string last_refusal_;
  std::vector<int> acked_;  // publications the library reported done, not yet applied
  int backoff_ms_ = 0;
  Steady::time_point next_attempt_;
  Steady::time_point connect_started_;
  std::string last_failure_;
  int status_mid_ = -1;  // the final "offline" in flight
  bool status_acknowledged_ = false;
  uint64_t connects_ = 0;

  mutable std::mutex mutex_;  // what the line threads tell
  std::map<uint32_t, std::string> states_;
  std::map<uint32_t, uint64_t> seqs_;
};

#endif
