#ifndef QOR_CONTROLLER_JSONREQUESTS_H
#define QOR_CONTROLLER_JSONREQUESTS_H

#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

#include "base/WriteRequest.h"
#include "service/DeviceService.h"

// The control requests a front end takes as JSON (the HTTP endpoint, a command topic): each
// body is checked first, off the line, then run on the device's line thread, and its answer
// is one JSON object.
class JsonRequests {
 public:
  // {"code":N} or {"code":310,"json":...}: "json" a text as it is sent, or any other value
  // sent in its compact form.
  struct Request {
    int code = 0;
    bool has_json = false;
    std::string json_text;
  };

  // False with a one-line `error` for a body that is not such a request. A write is
  // {"address":A,"value":V} (request 206) or {"address":A,"values":[V,...]} (request 210).
  static bool ParseWrite(const std::string& body, WriteRequest& write, std::string& error);
  static bool ParseRequest(const std::string& body, Request& request, std::string& error);
  // Whether a body that may be either (a command topic's) is a write: an object with "address".
  static bool IsWrite(const std::string& body);

  // On the line thread. The write, then its outcome read back with request 0: "outcome" in
  // IoControl's words, with the "cause" when not confirmed.
  static Json::Value RunWrite(SPModbus& device, DeviceStats& stats, const WriteRequest& write);
  static Json::Value RunRequest(SPModbus& device, DeviceStats& stats, const Request& request);
  // Get_Value: "value", or the "failure" the device threw.
  static Json::Value RunGetValue(SPModbus& device, unsigned int id, const std::string& name);

  // An id as a path, a topic or a query gives it (a device's in /devices/ID/... and
  // <prefix>/ID/cmd): decimal digits, 0 to 4294967295.
  static bool ParseId(const std::string& text, uint32_t& id);
  // {"error":"..."}: a request refused, or one that failed.
  static Json::Value Error(const std::string& text);
  // A request whose handling in the device threw `what` (empty when it was no exception).
  static std::string DeviceThrew(const std::string& what);
  // Why the device did not take a request (`data_id` as it was given), in the answer's words;
  // empty when Submit queued it.
  static std::string NotQueued(DeviceService::Submitted submitted, const std::string& data_id);
};

#endif
