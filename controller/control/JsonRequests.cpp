/*
 * Turns JSON bodies into checked requests, and device results into JSON answers. ParseWrite and
 * ParseRequest go through ParseObject for the syntax, then through JsonFields for member names and
 * ranges, and leave a one-line error when they refuse. RunWrite and RunRequest call BeginRequest
 * on the stats before they use the device and take the cause from the same stats afterwards, so
 * that order has to stay. RunGetValue uses no stats and reports a failure from the result itself.
 */
#include "control/JsonRequests.h"

#include <memory>

#include "JsonFields.h"
#include "SPModbus.h"
#include "base/JsonText.h"
#include "service/DeviceStats.h"
#include "service/IoControl.h"

namespace {

const int kMaxDepth = 1000;  // the strict reader's own stack limit

// Strict JSON, one object, nothing after it.
bool ParseObject(const std::string& body, Json::Value& value, std::string& error) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // strictMode rewrites the settings, this one among them, so the limit has to be set after it.
  builder["stackLimit"] = kMaxDepth;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string why;
  try {
    if (!reader->parse(body.data(), body.data() + body.size(), &value, &why)) {
      // The reader's text runs over several lines; the first says what is wrong.
      why = why.substr(0, why.find('\n'));
      error = "the body is not JSON: " + why;
      return false;
    }
  } catch (const Json::Exception&) {
    // It throws, rather than fails, when the nesting passes its stack limit.
    error = "the body is nested deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }
  // Strict mode also takes an array as the root, so a body of [1] parses and is refused only here.
  if (!value.isObject()) {
    error = "the body must be a JSON object";
    return false;
  }
  return true;
}

// Lets a failed JsonFields check be returned in one expression: it passes the check's text on and
// gives false.
bool Refused(const JsonFields& fields, std::string& error) {
  error = fields.Error();
  return false;
}

Json::Value Words(const std::vector<uint16_t>& values) {
  Json::Value a(Json::arrayValue);
  for (uint16_t v : values) a.append(v);
  return a;
}

}  // namespace

bool JsonRequests::ParseWrite(const std::string& body, WriteRequest& w, std::string& error) {
  Json::Value v;
  if (!ParseObject(body, v, error)) return false;
  JsonFields fields(v, JsonFields::Naming::kMember);
  if (!fields.Known({"address", "value", "values"})) return Refused(fields, error);
  int64_t address = 0;
  if (!v.isMember("address")) {
    error = "\"address\" is missing";
    return false;
  }
  if (!fields.Whole("address", 0, WriteRequest::kLastWord, address)) return Refused(fields, error);
  const bool one = v.isMember("value");
  const bool many = v.isMember("values");
  // Equal flags mean that both members are there or neither is; from here on exactly one of them
  // is.
  if (one == many) {
    error = "give either \"value\" or \"values\"";
    return false;
  }
  // Until this line a refusal leaves `w` as it was; after it, one can leave `w` partly filled, so
  // callers may use it only on true.
  w = WriteRequest();
  w.address = static_cast<int>(address);
  w.multi = many;
  if (one) {
    int64_t value = 0;
    if (!fields.Whole("value", 0, WriteRequest::kLastWord, value)) return Refused(fields, error);
    w.values.push_back(static_cast<uint16_t>(value));
    return true;
  }
  const Json::Value& values = v["values"];
  if (!values.isArray() || !w.CountFits(values.size())) {
    error = "\"values\" must be an array of 1 to " + std::to_string(w.MaxValues()) + " values";
    return false;
  }
  for (const Json::Value& item : values) {
    int64_t value = 0;
    if (!fields.WholeValue(item, "values", 0, WriteRequest::kLastWord, nullptr, value)) return Refused(fields, error);
    w.values.push_back(static_cast<uint16_t>(value));
  }
  // Each part can be in range while the sum is not: at address kLastWord one value just reaches
  // the limit of kLastWord + 1, and two pass it. A single "value" needs no such check, as its
  // address is already bounded.
  if (!WriteRequest::Exist(address, w.values.size())) {
    error = "\"address\" + the number of values must not pass " + std::to_string(WriteRequest::kLastWord + 1);
    return false;
  }
  return true;
}

// Looks for "address" and nothing else, so a faulty write still counts as one and ParseWrite can
// say what is wrong with it. A body that does not parse gives false, and its error is dropped.
bool JsonRequests::IsWrite(const std::string& body) {
  Json::Value v;
  std::string error;
  return ParseObject(body, v, error) && v.isMember("address");
}

bool JsonRequests::ParseRequest(const std::string& body, Request& r, std::string& error) {
  Json::Value v;
  if (!ParseObject(body, v, error)) return false;
  JsonFields fields(v, JsonFields::Naming::kMember);
  if (!fields.Known({"code", "json"})) return Refused(fields, error);
  if (!v.isMember("code")) {
    error = "\"code\" is missing";
    return false;
  }
  int code = 0;
  if (!fields.Whole("code", INT32_MIN, INT32_MAX, code)) return Refused(fields, error);
  r = Request();
  r.code = code;
  // A write's words and the snapshot have their own requests; 803 hands out an address in
  // the controller's memory, which means nothing to another process.
  if (r.code == 206 || r.code == 210) {
    error = "request " + std::to_string(r.code) + " is a write: POST .../write";
    return false;
  }
  if (r.code == 803) {
    error = "request 803 gives a pointer into the controller: GET .../snapshot";
    return false;
  }
  // Presence counts, not content: a "json" of null is given too, so it satisfies code 310 and is
  // refused with other codes.
  r.has_json = v.isMember("json");
  if (r.has_json && r.code != 310) {
    error = "\"json\" goes with code 310 only";
    return false;
  }
  if (r.code == 310 && !r.has_json) {
    error = "code 310 needs \"json\"";
    return false;
  }
  if (r.has_json) {
    const Json::Value& json = v["json"];
    // A string is sent as its contents, without the quotes, so "json":"{}" and "json":{} both send
    // {}.
    r.json_text = json.isString() ? json.asString() : JsonText::Compact(json);
  }
  return true;
}

Json::Value JsonRequests::RunWrite(SPModbus& device, DeviceStats& stats, const WriteRequest& w) {
  stats.BeginRequest();
  const IoControl::Result r = IoControl(device).Write(w);
  Json::Value answer(Json::objectValue);
  answer["request"] = r.code;
  answer["address"] = w.address;
  answer["values"] = Words(w.values);
  answer["result"] = r.result;
  answer["outcomeCode"] = r.outcome;
  answer["outcome"] = IoControl::WriteOutcomeText(r.outcome);
  const std::string cause = IoControl::WriteCause(r.outcome, stats);
  if (!cause.empty()) answer["cause"] = cause;
  return answer;
}

Json::Value JsonRequests::RunRequest(SPModbus& device, DeviceStats& stats, const Request& request) {
  IoControl requests(device);
  stats.BeginRequest();
  IoControl::Result r;
  // 310 carries a text and 801 has its own call; the others need only their number. 206, 210 and
  // 803 do not arrive here from ParseRequest, which refuses them.
  if (request.code == 310) {
    r = requests.JsonRequest(request.json_text);
  } else if (request.code == 801) {
    r = requests.Snapshot();
  } else {
    r = requests.Code(request.code);
  }
  Json::Value answer(Json::objectValue);
  answer["request"] = r.code;
  answer["result"] = r.result;
  answer["outUsed"] = r.out_used;
  // "outcome" is the number here and "outcomeText" its words, whereas RunWrite puts the number in
  // "outcomeCode" and the words in "outcome". Without an outcome both members are left out.
  if (r.outcome != IoControl::kNoOutcome) {
    answer["outcome"] = r.outcome;
    answer["outcomeText"] = IoControl::OutcomeText(r.outcome);
  }
  if (!r.text.empty()) answer["text"] = r.text;
  const std::string& cause = stats.RequestCause();
  if (!cause.empty()) answer["cause"] = cause;
  return answer;
}

bool JsonRequests::ParseId(const std::string& text, uint32_t& id) {
  // Ten digits are enough for 4294967295 and cannot overflow `v`, whose largest value here is
  // 9999999999. Leading zeros count as digits: "0000000007" gives 7, one more zero is refused.
  if (text.empty() || text.size() > 10) return false;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  // 4294967296 has ten digits as well and is stopped only here; `id` is written on success alone.
  if (v > 4294967295ULL) return false;
  id = static_cast<uint32_t>(v);
  return true;
}

Json::Value JsonRequests::Error(const std::string& text) {
  Json::Value e(Json::objectValue);
  e["error"] = text;
  return e;
}

std::string JsonRequests::DeviceThrew(const std::string& what) {
  return what.empty() ? "the device threw" : "the device threw: " + what;
}

std::string JsonRequests::NotQueued(DeviceService::Submitted submitted, const std::string& data_id) {
  // With no default, a compiler that checks switches over enums can point out a new Submitted
  // value that has no text yet.
  switch (submitted) {
    case DeviceService::Submitted::Queued:
      break;
    case DeviceService::Submitted::UnknownDevice:
      return "no device with dataId " + data_id;
    case DeviceService::Submitted::QueueFull:
      return "the device's queue is full";
    case DeviceService::Submitted::Stopping:
      return "the device's line is stopping";
  }
  return std::string();
}

Json::Value JsonRequests::RunGetValue(SPModbus& device, unsigned int id, const std::string& name) {
  const IoControl::Result r = IoControl(device).GetValue(id, name);
  Json::Value answer(Json::objectValue);
  answer["id"] = id;
  answer["name"] = name;
  // Exactly one of "value" and "failure" is in the answer, so a client can tell the result from
  // the member it finds.
  if (r.result == 0)
    answer["value"] = r.value;
  else
    answer["failure"] = r.text;
  return answer;
}
