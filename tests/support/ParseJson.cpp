/*
 * Parses a text with JsonCpp's default reader and turns a failure into an exception.
 */
#include "ParseJson.h"

#include <memory>
#include <stdexcept>

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  // Only the first line of the parser's report is quoted.
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
    throw std::runtime_error("not JSON (" + errors.substr(0, errors.find('\n')) + "): " + text);
  return value;
}
