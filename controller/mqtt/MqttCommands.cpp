/*
 * Turns a message on a meter's command topic into a job on that meter's line. The topic gives the
 * data id, the payload is parsed as a write or as another request, and the parsed request goes by
 * value into a job for the DeviceService. Errors found before queueing are answered at once, while
 * a queued job sends its own answer when it runs. A topic that does not fit, or an empty payload,
 * gets no answer.
 */
#include "mqtt/MqttCommands.h"

#include <json/json.h>

#include "base/HostLog.h"
#include "base/JsonText.h"
#include "control/JsonRequests.h"
#include "mqtt/MqttTopics.h"

void MqttCommands::OnMessage(const std::string& topic, const std::string& payload, bool retained) {
  const std::string head = config_.topic_prefix + "/";
  static const char kTail[] = "/cmd";
  // The 4 is the length of "/cmd", and <= demands at least one character of id: with the prefix
  // "a", "a/7/cmd" has 7 characters against 2 + 4 and gives "7", while "a//cmd" has 6 and is
  // ignored.
  if (topic.size() <= head.size() + 4 || topic.compare(0, head.size(), head) != 0 ||
      topic.compare(topic.size() - 4, 4, kTail) != 0)
    return;
  const std::string id = topic.substr(head.size(), topic.size() - head.size() - 4);
  uint32_t data_id = 0;
  if (!JsonRequests::ParseId(id, data_id)) return;
  const std::string result = MqttTopics::Device(config_, data_id, "cmd/result");
  // A copy, so that the job can own its sender and need not refer to this object when it runs
  // later.
  const Send send = send_;
  auto answer_error = [&send, &result](const std::string& error) {
    send(result, JsonText::Compact(JsonRequests::Error(error)));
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
  std::function<Json::Value(SPModbus&, DeviceStats&)> run;
  if (JsonRequests::IsWrite(payload)) {
    WriteRequest w;
    if (!JsonRequests::ParseWrite(payload, w, error)) return answer_error(error);
    run = [w](SPModbus& device, DeviceStats& stats) { return JsonRequests::RunWrite(device, stats, w); };
  } else {
    JsonRequests::Request r;
    if (!JsonRequests::ParseRequest(payload, r, error)) return answer_error(error);
    run = [r](SPModbus& device, DeviceStats& stats) { return JsonRequests::RunRequest(device, stats, r); };
  }
  // On the line: the answer, or what the device threw, goes to the result topic.
  DeviceService::Job job = [send, result, run](SPModbus& device, DeviceStats& stats) {
    Json::Value answer;
    try {
      answer = run(device, stats);
    } catch (const std::exception& e) {
      answer = JsonRequests::Error(JsonRequests::DeviceThrew(e.what()));
    } catch (...) {
      answer = JsonRequests::Error(JsonRequests::DeviceThrew(""));
    }
    send(result, JsonText::Compact(answer));
  };
  const std::string why = JsonRequests::NotQueued(service_.Submit(data_id, std::move(job)), id);
  if (!why.empty()) answer_error(why);
}
