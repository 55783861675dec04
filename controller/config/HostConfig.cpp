/*
 * Turns the controller's configuration text into a checked HostConfig. Load gathers the bytes
 * under a deadline, a size cap and an optional signal check, then hands the whole text to Parse,
 * which runs jsoncpp in a strict mode and checks the shape from the top level down to each device.
 * Both return false at the first problem with one line in `error`, and by then `config` may
 * already hold the devices that came before the bad one. UnreadableSetting stands apart from the
 * two: it searches a settings object for an array or object where a plain value is needed.
 */
#include "config/HostConfig.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>

#include "JsonFields.h"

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

// Null counts as scalar, so an absent key, which a const jsoncpp lookup gives as null, is not
// reported.
bool Scalar(const Json::Value& v) { return !v.isArray() && !v.isObject(); }

}  // namespace

bool HostConfig::Parse(const std::string& text, HostConfig& config, std::string& error) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  // Text after the root value is an error, and so is a repeated key, whose later value would
  // otherwise silently replace the earlier one.
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = true;
  builder["stackLimit"] = kMaxDepth;
  Json::Value root;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
      error = "not valid JSON: " + FirstError(errors);
      return false;
    }
  } catch (const Json::Exception&) {
    // The reader throws when the nesting passes its stack limit.
    error = "nested deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }
  if (!root.isObject() || (!root.isMember("devices") && !config.simulated)) {
    error = "not a configuration: expected an object {\"devices\": [...]}";
    return false;
  }
  // The values of "mqtt" and "history" are their own parts' to judge.
  JsonFields top(root, JsonFields::Naming::kQuoted);
  if (!top.Known({"devices", "mqtt", "history"})) {
    error = top.Error();
    return false;
  }
  if (config.simulated) {
    // The simulated meter is the one device: the file gives the rest.
    config.history = root.get("history", Json::Value());
    config.mqtt = root.get("mqtt", Json::Value());
    config.devices_ignored = root.isMember("devices");
    return true;
  }
  const Json::Value& devices = root["devices"];
  if (!devices.isArray() || devices.empty()) {
    error = "\"devices\" must be an array of at least one device object";
    return false;
  }

  std::set<uint32_t> seen;
  config.devices.clear();
  config.history = root.get("history", Json::Value());
  config.mqtt = root.get("mqtt", Json::Value());
  for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
    const Json::Value& d = devices[i];
    const std::string which = "devices[" + std::to_string(i) + "]";
    if (!d.isObject()) {
      error = which + " is not an object";
      return false;
    }
    // A const lookup gives null for a missing key, so an absent dataId and an explicit null get
    // the same message.
    if (d["dataId"].isNull()) {
      error = which + " has no \"dataId\"";
      return false;
    }
    JsonFields fields(d, JsonFields::Naming::kQuoted, which);
    Device device;
    if (!fields.Whole("dataId", 0, 4294967295LL, device.data_id)) {
      error = fields.Error();
      return false;
    }
    // The plug-in's settings, the framework's port keys and the schedule's.
    const std::string name = "device " + std::to_string(device.data_id) + " (" + which + ")";
    // This second checker can name the device by its id, as in "device 12 (devices[0])"; `fields`
    // had to exist before the id was read and knows just the position.
    JsonFields named(d, JsonFields::Naming::kQuoted, name);
    if (!named.Known({"dataId", "appSetting", "thresholdSetting", "portSetting", "intervalMs", "offlineRetryMaxMs"})) {
      error = named.Error();
      return false;
    }
    if (!seen.insert(device.data_id).second) {
      error = name + ": dataId " + std::to_string(device.data_id) + " is given twice";
      return false;
    }
    if (!fields.Whole("intervalMs", 0, 3600000, device.interval_ms, "milliseconds") ||
        !fields.Whole("offlineRetryMaxMs", 1, 86400000, device.offline_retry_max_ms, "milliseconds")) {
      error = fields.Error();
      return false;
    }
    // The schedule's keys are taken out of a copy, so `root` stays as parsed.
    device.settings = d;
    device.settings.removeMember("dataId");
    device.settings.removeMember("intervalMs");
    device.settings.removeMember("offlineRetryMaxMs");
    config.devices.push_back(device);
  }
  return true;
}

bool HostConfig::Load(const std::string& path, HostConfig& config, std::string& error,
                      const std::function<int()>& interrupted, int timeout_ms) {
  // Non-blocking, so that opening a FIFO does not wait for its writer.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  // Closes the descriptor on each way out below, the early returns included.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const int kSliceMs = 50;  // how promptly a signal ends the wait
  std::string text;
  char buffer[65536];
  for (;;) {
    if (interrupted) {
      const int signal = interrupted();
      if (signal != 0) {
        error = "not read: signal " + std::to_string(signal) + " ended the wait for its text";
        return false;
      }
    }
    // Worked out afresh each turn against a steady clock, so neither signals nor a slow trickle of
    // text stretch the total time.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      // 10000 reads as "10 s", 2500 as "2500 ms".
      error = "not read: its text did not end within " +
              (timeout_ms % 1000 == 0 ? std::to_string(timeout_ms / 1000) + " s" : std::to_string(timeout_ms) + " ms");
      return false;
    }
    struct pollfd p = {fd, POLLIN, 0};
    // With 10000 ms left the wait is 50 ms, with 30 left it is 30. On Linux a FIFO that no writer
    // has opened yet is not ready here, whereas read would return 0 at once and pass for the end
    // of the text.
    const int ready = poll(&p, 1, static_cast<int>(left < kSliceMs ? left : kSliceMs));
    if (ready < 0 && errno != EINTR) {
      error = std::string("cannot be read: ") + std::strerror(errno);
      return false;
    }
    // Nothing is ready or a signal broke the wait: back to the top, where `interrupted` and the
    // deadline are looked at again.
    if (ready <= 0) continue;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      error = std::string("cannot be read: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    // Checked before appending: a text of exactly 1048576 bytes passes, one byte more is refused.
    if (text.size() + static_cast<size_t>(n) > kMaxBytes) {
      error = "larger than " + std::to_string(kMaxBytes / (1024 * 1024)) + " MiB";
      return false;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  return Parse(text, config, error);
}

std::string HostConfig::UnreadableSetting(const Json::Value& settings) {
  if (!settings.isObject()) return std::string();
  const Json::Value& app = settings["appSetting"];
  // The type is tested before each lookup because jsoncpp's const lookup by key accepts only an
  // object or null.
  if (app.isObject() && !Scalar(app["b_mode"])) return "appSetting.b_mode";
  const Json::Value& threshold = settings["thresholdSetting"];
  if (threshold.isArray()) return "thresholdSetting";
  if (!threshold.isObject()) return std::string();
  for (const std::string& key : threshold.getMemberNames()) {
    // With {"Ua": {"ID": [1]}} the answer is "thresholdSetting.Ua.ID"; with {"Ua": 5} the entry is
    // passed over, since it has no fields to look at.
    const Json::Value& signal = threshold[key];
    if (!signal.isObject()) continue;
    for (const char* field : {"SignalName", "NMAlarmID", "ID", "SignalNumber"})
      if (!Scalar(signal[field])) return "thresholdSetting." + key + "." + field;
  }
  return std::string();
}
