/*
 * Turns a device's calls to its controller into Events in one list, so that a test can check what
 * happened and in what order. Payload bytes are copied into the event, but the device, in and out
 * pointers are kept as they came and are good only while their targets live. Turning recording off
 * stops the callbacks from adding events, while LinkFor still lists the ports asked for and Note
 * still adds its entry. The answers to threshold checks and requests come from fields a test sets
 * beforehand.
 */
#include "RecordingController.h"

#include <algorithm>

RecordingController::RecordingController() : RecordingController(std::make_shared<MemoryLink>()) {}

// link_ is declared first and so is set first; the cast must read link_, as the parameter has been
// moved from. memory_link_ owns nothing and is null when the link is not a MemoryLink, so link()
// needs one that is.
RecordingController::RecordingController(std::shared_ptr<ModbusLink> link)
    : link_(std::move(link)), memory_link_(dynamic_cast<MemoryLink*>(link_.get())) {}

int RecordingController::Publish(QORVDevice& device, int record_id, const void* data, int len, bool delayed) {
  if (!recording) return 0;
  Event e;
  e.kind = "publish";
  e.device = &device;
  e.record_id = record_id;
  e.delayed = delayed;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  e.bytes.assign(p, p + len);
  events.push_back(std::move(e));
  return 0;
}

int RecordingController::SaveHistory(QORVDevice& device, const void* data, int len) {
  if (!recording) return 0;
  Event e;
  e.kind = "history";
  e.device = &device;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  e.bytes.assign(p, p + len);
  events.push_back(std::move(e));
  return 0;
}

bool RecordingController::CheckThresholds(QORVDevice& device, std::vector<rule_value>& rules) {
  if (recording) {
    Event e;
    e.kind = "check";
    e.device = &device;
    e.rules = rules.size();
    events.push_back(std::move(e));
  }
  // The answer does not depend on recording, so a device takes the same path when events are off.
  return check_result;
}

int RecordingController::HandleRequest(QORVDevice& device, int code, const void* in, int inLen, void* out, int outLen,
                                       int& outUsed) {
  Event e;
  e.kind = "request";
  e.device = &device;
  e.code = code;
  e.in = in;
  e.in_len = inLen;
  e.out = out;
  e.out_len = outLen;
  // The request leaves out and outUsed untouched, so these hold what the caller passed in.
  e.out_used_at_call = outUsed;
  if (out != nullptr && outLen > 0) {
    const uint8_t* p = static_cast<const uint8_t*>(out);
    // An outLen of 4096 keeps 16 bytes, one of 10 keeps all 10.
    e.out_at_call.assign(p, p + std::min(outLen, 16));
  }
  if (in != nullptr && inLen > 0) {
    const uint8_t* p = static_cast<const uint8_t*>(in);
    e.bytes.assign(p, p + inLen);
  }
  if (recording) events.push_back(std::move(e));
  return request_result;
}

std::shared_ptr<ModbusLink> RecordingController::LinkFor(const SerialPortConfig& port) {
  ports_asked.push_back(port);
  return link_;
}

void RecordingController::OnExchange(QORVDevice& device, ExchangeError error) {
  if (!recording) return;
  Event e;
  e.kind = "exchange";
  e.device = &device;
  e.error = error;
  events.push_back(std::move(e));
}

void RecordingController::OnPortOpen(QORVDevice& device, bool ok, const std::string&) {
  if (!recording) return;
  Event e;
  e.kind = ok ? "open" : "open failed";
  e.device = &device;
  events.push_back(std::move(e));
}

void RecordingController::Note(const std::string& kind) {
  Event e;
  e.kind = kind;
  events.push_back(std::move(e));
}

std::vector<std::string> RecordingController::Kinds() const {
  std::vector<std::string> kinds;
  for (const Event& e : events) kinds.push_back(e.kind);
  return kinds;
}

std::vector<RecordingController::Event> RecordingController::Of(const std::string& kind) const {
  std::vector<Event> found;
  for (const Event& e : events)
    if (e.kind == kind) found.push_back(e);
  return found;
}
