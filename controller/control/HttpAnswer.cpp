/*
 * Builds JSON answers for the control endpoint: both factories pass their value through JsonText,
 * and Ok leaves the status at its default of 200.
 */
#include "control/HttpAnswer.h"

#include "base/JsonText.h"
#include "control/JsonRequests.h"

std::string HttpAnswer::JsonText(const Json::Value& value) { return JsonText::CompactUtf8(value) + "\n"; }

HttpAnswer HttpAnswer::Ok(const Json::Value& value) {
  HttpAnswer a;
  a.body = JsonText(value);
  return a;
}

HttpAnswer HttpAnswer::Error(Status status, const std::string& text) {
  HttpAnswer a;
  a.status = status;
  a.body = JsonText(JsonRequests::Error(text));
  return a;
}
