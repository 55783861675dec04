#ifndef QOR_CONTROLLER_HOSTCONFIG_H
#define QOR_CONTROLLER_HOSTCONFIG_H

#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

// The controller's configuration:
//   {"devices": [{"dataId": 12, "appSetting": {...}, "thresholdSetting": {...},
//                 "portSetting": {...}}, ...]}
// Each device object without "dataId" is the settings object its device receives. The
// settings themselves are the plug-in's (and the framework's port keys) to judge: here only
// the shape is checked, and that each device has a dataId of its own.
struct HostConfig {
  struct Device {
    uint32_t data_id = 0;
    Json::Value settings;
  };

  std::vector<Device> devices;
  Json::Value history;  // the store's "history" object as given, null when absent

  // Reads and checks a configuration text; false with one line saying what is wrong.
  static bool Parse(const std::string& text, HostConfig& config, std::string& error);
  static bool Load(const std::string& path, HostConfig& config, std::string& error);
};

#endif
