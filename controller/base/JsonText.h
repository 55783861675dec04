#ifndef QOR_CONTROLLER_BASE_JSONTEXT_H
#define QOR_CONTROLLER_BASE_JSONTEXT_H

#include <string>

#include <json/json.h>

// The controller's JSON text: compact, on one line, without a line feed; members in jsoncpp's
// order (by the bytes of their names), reals with up to 17 significant digits.
namespace JsonText {

// Non-ASCII characters as \u escapes, as the plug-in's own writer has them: the JSON lines,
// the history's JSONL, MQTT.
std::string Compact(const Json::Value& value);
// Non-ASCII characters as they are, in UTF-8: the control endpoint.
std::string CompactUtf8(const Json::Value& value);
// `object` in its compact text with its member `name` holding `json`, a JSON text as another
// wrote it: the plug-in's snapshot goes out as the plug-in wrote it, not read and written again.
// No member written before it, at any depth, may have the same name.
std::string CompactWith(Json::Value object, const std::string& name, const std::string& json);

}  // namespace JsonText

#endif
