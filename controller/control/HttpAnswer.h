#ifndef QOR_CONTROLLER_CONTROL_HTTPANSWER_H
#define QOR_CONTROLLER_CONTROL_HTTPANSWER_H

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>
#include <boost/beast/http/status.hpp>

#include "control/BodyStream.h"

// What the control endpoint answers a request with, before the connection writes it.
struct HttpAnswer {
  using Status = boost::beast::http::status;

  Status status = Status::ok;
  std::string body;
  const char* type = "application/json";
  const char* allow = nullptr;                               // with 405
  std::vector<std::pair<std::string, std::string> > fields;  // further header fields, by name
  // When set, the body comes from it after the header, in pieces; `body` is not used.
  std::shared_ptr<BodyStream> stream;

  // The compact JSON text of `value` with a line end, as every JSON answer is written.
  static std::string JsonText(const Json::Value& value);
  static HttpAnswer Ok(const Json::Value& value);
  // {"error": text}
  static HttpAnswer Error(Status status, const std::string& text);
};

using HttpReply = std::function<void(HttpAnswer)>;

#endif
