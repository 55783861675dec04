// Any text as a device's settings: what the JSON reader accepts goes to a fresh meter's
// InitSetting. The library's errors and the port keys' refusals are its documented
// outcomes; any other exception, a crash or a sanitizer report is a finding.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <json/json.h>

#include "CoutSilencer.h"
#include "FuzzCheck.h"
#include "RecordingController.h"
#include "TestDevices.h"

namespace {

const uint32_t kDataId = 4242;

// The meter with its signal maps in view as well.
class SettingsMeter : public TestMeter {
 public:
  explicit SettingsMeter(RecordingController& controller) : TestMeter(controller) {}
  using QLT507D::alarm_ids_;
  using QLT507D::signal_names_;
};

size_t Semicolons(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == ';';
  return n;
}

// What a call that returned must have left: the data id, the mode and the signal maps.
void CheckApplied(const SettingsMeter& meter, const Json::Value& setting) {
  FUZZ_CHECK(meter.data_.data_id == kDataId);
  // Port keys out of range are refused, never taken.
  const SerialPortConfig port = meter.EffectivePort();
  FUZZ_CHECK(port.unit_id >= 1 && port.unit_id <= 247 && port.baud >= 50 && port.baud <= 4000000);
  FUZZ_CHECK((port.data_bits == 7 || port.data_bits == 8) && (port.stop_bits == 1 || port.stop_bits == 2));
  FUZZ_CHECK(port.tcp_port >= 1 && port.tcp_port <= 65535);
  const Json::Value& app = setting["appSetting"];
  if (app.isObject() && !app["b_mode"].isNull()) {
    FUZZ_CHECK(meter.b_mode_ == std::atoi(app["b_mode"].asString().c_str()));
  } else {
    FUZZ_CHECK(meter.b_mode_ == 1);
  }
  if (meter.b_mode_ != 3) {
    FUZZ_CHECK(meter.alarm_ids_.empty() && meter.signal_names_.empty());
    return;
  }
  const Json::Value& thresholds = setting["thresholdSetting"];
  for (const auto& entry : meter.alarm_ids_) {
    FUZZ_CHECK(thresholds.isMember(entry.first) && thresholds[entry.first].isObject());
    FUZZ_CHECK(Semicolons(entry.second) >= 3 && entry.second.back() == ';');
  }
  for (const auto& entry : meter.signal_names_) FUZZ_CHECK(meter.alarm_ids_.count(entry.first) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Json::Value setting;
  try {
    Json::Reader reader;
    if (!reader.parse(text, setting, true)) return 0;
  } catch (const Json::RuntimeError&) {
    return 0;  // nesting deeper than the reader takes
  }

  RecordingController controller;
  SettingsMeter meter(controller);
  meter.data_id_ = kDataId;
  CoutSilencer quiet;
  try {
    meter.InitSetting(setting);
  } catch (const Json::LogicError&) {
    return 0;
  } catch (const Json::RuntimeError&) {
    return 0;
  } catch (const std::invalid_argument&) {
    return 0;
  }
  CheckApplied(meter, setting);
  return 0;
}
