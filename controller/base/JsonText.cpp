#include "base/JsonText.h"

namespace {

Json::StreamWriterBuilder Builder(bool utf8) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = utf8;
  return builder;
}

}  // namespace

namespace JsonText {

std::string Compact(const Json::Value& value) {
  static const Json::StreamWriterBuilder builder = Builder(false);
  return Json::writeString(builder, value);
}

std::string CompactUtf8(const Json::Value& value) {
  static const Json::StreamWriterBuilder builder = Builder(true);
  return Json::writeString(builder, value);
}

std::string CompactWith(Json::Value object, const std::string& name, const std::string& json) {
  // A null holds the member's place. A quote inside a string is escaped, so the first
  // "name":null in the text is a member's, and no member before this one has the name.
  object[name] = Json::Value();
  std::string text = Compact(object);
  static const char kNull[] = "null";
  const std::string place = Compact(Json::Value(name)) + ":" + kNull;
  const std::string::size_type at = text.find(place);
  if (at != std::string::npos) text.replace(at + place.size() - (sizeof kNull - 1), sizeof kNull - 1, json);
  return text;
}

}  // namespace JsonText
