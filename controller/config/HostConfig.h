#ifndef QOR_CONTROLLER_HOSTCONFIG_H
#define QOR_CONTROLLER_HOSTCONFIG_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <json/json.h>

// The controller's configuration:
//   {"devices": [{"dataId": 12, "appSetting": {...}, "thresholdSetting": {...},
//                 "portSetting": {...}}, ...], "mqtt": {...}, "history": {...}}
// Each device object without "dataId", "intervalMs" and "offlineRetryMaxMs" (the controller's
// schedule for it) is the settings object its device receives. The settings themselves are
// the plug-in's (and the framework's port keys) to judge: here the shape is checked, that
// every key is one the host knows, and that each device has a dataId of its own.
struct HostConfig {
  struct Device {
    uint32_t data_id = 0;
    int interval_ms = -1;              // -1: the --interval of the run
    int offline_retry_max_ms = 60000;  // the longest back-off while offline
    Json::Value settings;
  };

  // A configuration is a small hand-written file: anything larger or deeper is a mistake
  // (a device file, a generated loop), refused before it costs memory or stack.
  static constexpr size_t kMaxBytes = 1024 * 1024;
  static constexpr unsigned kMaxDepth = 64;
  // The whole text must arrive within this time (a FIFO without a writer never ends).
  static constexpr int kReadTimeoutMs = 10000;

  // Set before Load for --simulate: "devices" is optional and not read.
  bool simulated = false;
  bool devices_ignored = false;  // with `simulated`: the file had devices

  std::vector<Device> devices;
  Json::Value history;  // the store's "history" object as given, null when absent
  Json::Value mqtt;     // the "mqtt" object as given, null when absent

  // Reads and checks a configuration text; false with one line saying what is wrong.
  static bool Parse(const std::string& text, HostConfig& config, std::string& error);
  // Reads the file at `path` (a regular file, a pipe or a FIFO) and parses it. While it waits
  // for text it asks `interrupted` every few milliseconds: a signal number it returns ends
  // the read with an error, and so does a text that has not ended within `timeout_ms`.
  static bool Load(const std::string& path, HostConfig& config, std::string& error,
                   const std::function<int()>& interrupted = std::function<int()>(), int timeout_ms = kReadTimeoutMs);

  // The plug-in's settings key whose value cannot be read as text ("appSetting.b_mode",
  // "thresholdSetting.Ua.ID"), to name it when the plug-in refused the settings; empty
  // when none is.
  static std::string UnreadableSetting(const Json::Value& settings);
};

#endif
