// The meter's settings: which modes read the threshold settings, and the data id printed as
// the unsigned number it is.
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "OutputCapture.h"
#include "RecordingController.h"
#include "TestDevices.h"

namespace {

// Feeds InitSetting small JSON settings and compares the whole printed text, the signal maps and
// the threshold maps with what the mode calls for. This signal has no NMAlarmID on purpose: the
// run must report the gap, go on, and store \";7;3;\", where the part before the first semicolon
// is empty. Each case builds its own meter, so the maps start empty.
const char kSignal[] = R"("thresholdSetting": {"k1": {"SignalName": "Ua high", "ID": 7, "SignalNumber": 3}})";

// The meter with its signal maps in view.
class SettingsMeter : public TestMeter {
 public:
  explicit SettingsMeter(RecordingController& controller) : TestMeter(controller) {}
  using QLT507D::alarm_ids_;
  using QLT507D::signal_names_;
};

// b_mode is pasted in as raw JSON, so the caller chooses between a number, 3, and a string, which
// brings its own quotes.
std::string Settings(const std::string& b_mode) {
  return std::string(R"({"appSetting": {"b_mode": )") + b_mode + "}, " + kSignal + "}";
}

TEST(Settings, OnlyModeThreeReadsTheThresholdSettings) {
  // A string counts by its leading number: \" 3x\" and \"03\" both give 3. The modes 33, 13 and 35
  // contain the digit 3 but must not read the thresholds, so the number as a whole has to equal 3.
  struct Case {
    const char* b_mode;
    int mode;
    bool reads;
  } cases[] = {
      {"3", 3, true},    {"\"3\"", 3, true},  {"\" 3x\"", 3, true}, {"4", 4, false},   {"33", 33, false},
      {"13", 13, false}, {"7", 7, false},     {"11", 11, false},    {"-3", -3, false}, {"2", 2, false},
      {"0", 0, false},   {"\"03\"", 3, true}, {"35", 35, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.b_mode);
    RecordingController controller;
    SettingsMeter meter(controller);
    meter.data_id_ = 12;
    const Json::Value settings = ParseJson(Settings(c.b_mode));
    const std::string out = StdoutOf([&] { meter.InitSetting(settings); });
    EXPECT_EQ(c.mode, meter.b_mode_);
    const std::string head = "InitSetting 12 b_mode_:" + std::to_string(c.mode) + "\n";
    if (c.reads) {
      EXPECT_EQ(head + "here 1\nhere 2\nhere k1\n12 NMAlarmID is missing\nmobile:k1:;7;3; level:0 value:0\n", out);
      EXPECT_EQ((std::map<std::string, std::string>{{"k1", ";7;3;"}}), meter.alarm_ids_);
      EXPECT_EQ((std::map<std::string, std::string>{{"k1", "Ua high"}}), meter.signal_names_);
      EXPECT_EQ(1u, meter.threshold_levels_.count("k1"));
    } else {
      // Full equality, so a single line printed by the threshold code would fail a mode that
      // should skip it.
      EXPECT_EQ(head, out);
      EXPECT_TRUE(meter.alarm_ids_.empty());
      EXPECT_TRUE(meter.signal_names_.empty());
      EXPECT_TRUE(meter.threshold_levels_.empty());
      EXPECT_TRUE(meter.threshold_values_.empty());
    }
  }
}

TEST(Settings, DataIdPrintsAsAnUnsignedNumber) {
  // From 2147483648 up, a signed 32-bit print would turn negative; 4294967295 would come out as
  // -1.
  for (uint32_t id : {2147483648u, 4294967295u, 3000000000u, 0u}) {
    SCOPED_TRACE(id);
    RecordingController controller;
    TestMeter meter(controller);
    meter.data_id_ = id;
    const std::string n = std::to_string(id);
    // An empty signal lacks all three fields, so the id is printed in each of the three messages
    // as well as in the first line, and the joined ids shrink to \";;;\".
    const Json::Value settings = ParseJson(R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {"k": {}}})");
    EXPECT_EQ("InitSetting " + n + " b_mode_:3\nhere 1\nhere 2\nhere k\n" + n + " NMAlarmID is missing\n" + n +
                  " ID is missing\n" + n + " SignalNumber is missing\nmobile:k:;;; level:0 value:0\n",
              StdoutOf([&] { meter.InitSetting(settings); }));
    EXPECT_EQ(id, meter.data_.data_id);
  }
}

}  // namespace
