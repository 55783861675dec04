#ifndef QLT507D_TESTS_TESTDEVICES_H
#define QLT507D_TESTS_TESTDEVICES_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <json/json.h>

#include "ParseJson.h"
#include "QLT507D.h"
#include "QLT507D_Data_t.h"
#include "RecordingController.h"
#include "UniDataDevice.h"

// The 48 words of a read answer: word i is base + i.
inline std::vector<uint16_t> Words(uint16_t base) {
  std::vector<uint16_t> words(48);
  for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(base + i);
  return words;
}

inline QLT507D_Data_t RecordOf(const std::vector<uint8_t>& bytes) {
  QLT507D_Data_t record;
  std::memcpy(&record, bytes.data(), sizeof record);
  return record;
}

// A record-based device on the data-device template that writes its own steps into the
// controller's event list, so one list shows the order of a whole round.
class TestDevice : public UniDataDevice<QLT507D_Data_t, SPModbus, 5156> {
 public:
  explicit TestDevice(RecordingController& controller) : controller_(controller) { AttachController(&controller); }

  int process_payload(SPModbus::tab_type, unsigned int) override {
    std::memcpy(&data_.regs, resp_regs_, sizeof data_.regs);
    RoundDone();
    return 0;
  }
  void Reset() override {
    controller_.Note("reset");
    SPModbus::Reset();
  }
  void RunCheckThreshold() override {
    controller_.Note("hook");
    if (hook_raises_alarm) alarm_flag_ = true;
    for (int i = 0; i < hook_rules; ++i) rule_values_.push_back(rule_value{"k" + std::to_string(i), 1.0f});
  }

  using UniDataDevice::alarm_ids_;
  using UniDataDevice::b_mode_;
  using UniDataDevice::data_;
  using UniDataDevice::signal_names_;

  bool hook_raises_alarm = false;
  int hook_rules = 0;

 private:
  RecordingController& controller_;
};

// The meter with its protected state opened up for tests, and its Reset counted.
class TestMeter : public QLT507D {
 public:
  explicit TestMeter(RecordingController& controller) : controller_(controller) { AttachController(&controller); }

  void Reset() override {
    ++resets;
    QLT507D::Reset();
  }

  // Answers the poll in flight with these words.
  void Poll(const std::vector<uint16_t>& words) {
    RefreshStatus();
    controller_.link().Answer(words);
  }

  int Request(int code, const void* in = nullptr, int inLen = 0, void* out = nullptr, int outLen = 0) {
    return DeviceIoControl(code, in, inLen, out, outLen, out_used);
  }

  std::string Snapshot() {
    char text[4096];
    const int rc = Request(801, nullptr, 0, text, sizeof text);
    if (rc != 0) throw std::runtime_error("801 failed");
    return std::string(text, static_cast<size_t>(out_used));
  }

  using QLT507D::b_mode_;
  using QLT507D::data_;
  using QLT507D::doc_;
  using QLT507D::doc_time_;
  using QLT507D::write_expect_;
  using QLT507D::write_result_;

  int resets = 0;
  int out_used = -12345;

 private:
  RecordingController& controller_;
};

#endif
