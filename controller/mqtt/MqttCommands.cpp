#include "mqtt/MqttCommands.h"

#include <json/json.h>

#include "base/HostLog.h"
#include "base/JsonText.h"
#include "control/JsonRequests.h"
#include "mqtt/MqttTopics.h"

void MqttCommands::OnMessage(const std::string& topic, const std::string& payload, bool retained) {
  const std::string head = config_.topic_prefix + "/";
  static const char kTail[] = "/cmd";
  if (topic.size() <= head.size() + 4 || topic.compare(0, head.size(), head) != 0 ||
      topic.compare(topic.size() - 4, 4, kTail) != 0)
    return;
  const std::string id = topic.substr(head.size(), topic.size() - head.size() - 4);
  uint32_t data_id = 0;
  if (!JsonRequests::ParseId(id, data_id)) return;
  const std::string result = MqttTopics::Device(config_, data_id, "cmd/result");
  auto answer_error = [this, &result](const std::string& error) {
    Json::Value e(Json::objectValue);
    e["error"] = error;
    send_(result, JsonText::Compact(e));
  };
  // An empty message clears a retained one from the broker: it asks nothing.
  if (payload.empty()) return;
  // A retained request would run again at every connection.
  if (retained) {
    HostLog::Write(HostLog::kWarning, "mqtt: " + topic + ": a retained request is not run");
    answer_error("a retained request is not run: publish it without retain");
    return;
  }
  std::string error;
  DeviceService::Job job;
  const Send send = send_;
  if (JsonRequests::IsWrite(payload)) {
    WriteRequest w;
    if (!JsonRequests::ParseWrite(payload, w, error)) return answer_error(error);
    job = [send, result, w](SPModbus& device, DeviceStats& stats) {
      send(result, JsonText::Compact(JsonRequests::RunWrite(device, stats, w)));
    };
  } else {
    JsonRequests::Request r;
    if (!JsonRequests::ParseRequest(payload, r, error)) return answer_error(error);
    job = [send, result, r](SPModbus& device, DeviceStats& stats) {
      send(result, JsonText::Compact(JsonRequests::RunRequest(device, stats, r)));
    };
  }
  const std::string why = JsonRequests::NotQueued(service_.Submit(data_id, std::move(job)), id);
  if (!why.empty()) answer_error(why);
}
