/*
 * Reads the controller's JSON configuration into a HostConfig and checks its shape. Load takes in
 * the whole file and hands the text to Parse, which stops at the first fault and describes it in
 * error. The device settings pass through unjudged. Use config only after a true return: after
 * false it may hold the devices that came before the refused one.
 */
#include "HostConfig.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

namespace {

// jsoncpp reports "* Line 3, Column 5\n  Missing ',' or '}' in object declaration\n...";
// the first error on one line is enough.
std::string FirstError(const std::string& errors) {
  std::istringstream in(errors);
  std::string line;
  std::string where;
  std::string what;
  while (std::getline(in, line)) {
    const std::string::size_type start = line.find_first_not_of(" *");
    if (start == std::string::npos) continue;
    if (where.empty()) {
      where = line.substr(start);
    } else {
      what = line.substr(start);
      break;
    }
  }
  return what.empty() ? where : where + ": " + what;
}

}  // namespace

bool HostConfig::Parse(const std::string& text, HostConfig& config, std::string& error) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  // Text after the closing brace is an error, and so is a key repeated within one object, where
  // the later value would otherwise win unnoticed.
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = true;
  Json::Value root;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
    error = "not valid JSON: " + FirstError(errors);
    return false;
  }
  if (!root.isObject() || !root.isMember("devices")) {
    error = "not a configuration: expected an object {\"devices\": [...]}";
    return false;
  }
  const Json::Value& devices = root["devices"];
  if (!devices.isArray() || devices.empty()) {
    error = "\"devices\" must be an array of at least one device object";
    return false;
  }

  std::set<uint32_t> seen;
  config.devices.clear();
  config.history = root.get("history", Json::Value());
  for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
    const Json::Value& d = devices[i];
    const std::string which = "devices[" + std::to_string(i) + "]";
    if (!d.isObject()) {
      error = which + " is not an object";
      return false;
    }
    const Json::Value& id = d["dataId"];
    if (id.isNull()) {
      error = which + " has no \"dataId\"";
      return false;
    }
    // 12 and 12.0 pass; 12.5, -1, 4294967296 and the string "12" are refused, so asUInt below is
    // in range.
    if (!id.isIntegral() || !id.isUInt()) {
      error = which + ": \"dataId\" must be a whole number from 0 to 4294967295";
      return false;
    }
    Device device;
    device.data_id = id.asUInt();
    if (!seen.insert(device.data_id).second) {
      error = "device " + std::to_string(device.data_id) + " (" + which + "): dataId " +
              std::to_string(device.data_id) + " is given twice";
      return false;
    }
    device.settings = d;
    // The settings are a copy, so the removal leaves the parsed document as it was.
    device.settings.removeMember("dataId");
    config.devices.push_back(device);
  }
  return true;
}

bool HostConfig::Load(const std::string& path, HostConfig& config, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    error = "cannot be read";
    return false;
  }
  return Parse(text.str(), config, error);
}
