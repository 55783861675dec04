// Reading the mode and the alarm-signal mapping from a device's settings.
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "OutputCapture.h"
#include "RecordingController.h"
#include "TestDevices.h"

namespace {

// Feeds JSON settings text to InitSetting and checks what it leaves behind: the exact text on
// stdout, the mode, the per-signal maps and the port's unit id. Init parses the text and hands
// back the printed lines, and each test then reads the device's fields directly. InitSetting adds
// to what the device already holds, so the table-driven tests build a new device for each row,
// while the others use the fixture's device and may seed it first.
class InitSettingTest : public testing::Test {
 protected:
  // The 12 set here is the number in the expected output, both after "InitSetting" and at the
  // start of the "is missing" lines.
  InitSettingTest() : device(controller) { device.data_id_ = 12; }

  std::string Init(const std::string& settings) {
    // Parsed before the capture starts, so the returned text holds only what InitSetting prints.
    const Json::Value value = ParseJson(settings);
    return StdoutOf([&] { device.InitSetting(value); });
  }

  // Must stay above device: members are built in declaration order, and the device's constructor
  // takes the controller.
  RecordingController controller;
  TestDevice device;
};

TEST_F(InitSettingTest, WorkedExample) {
  // Level and value are seeded here because the settings do not carry them; the last printed line
  // takes "level:2 value:250" from these two maps, under the signal's key.
  device.threshold_levels_["k1"] = 2;
  device.threshold_values_["k1"] = 250;
  EXPECT_EQ(
      "InitSetting 12 b_mode_:3\n"
      "here 1\n"
      "here 2\n"
      "here k1\n"
      "12 SignalNumber is missing\n"
      "mobile:k1:1001;7;; level:2 value:250\n",
      Init(R"({"appSetting": {"b_mode": "3"},
               "thresholdSetting": {"k1": {"SignalName": "Ua high", "NMAlarmID": 1001, "ID": 7}}})"));
  EXPECT_EQ(12u, device.data_.data_id);
  // The mapping is NMAlarmID, ID and SignalNumber, each followed by a semicolon. With 1001, 7 and
  // no SignalNumber that gives "1001;7;;": the missing field is empty but keeps its separator.
  EXPECT_EQ((std::map<std::string, std::string>{{"k1", "1001;7;;"}}), device.alarm_ids_);
  EXPECT_EQ((std::map<std::string, std::string>{{"k1", "Ua high"}}), device.signal_names_);
}

// An absent or null b_mode prints nothing and leaves the mode at 1, but a present value that does
// not start with a number sets it to 0. Text is read up to the first character that does not fit,
// so " -2" gives -2 and "2x" gives 2; JSON true gives 0, not 1. "here 1" marks mode 3, "here 2" a
// thresholdSetting that is not null, and "here k" a member, which is printed even when its value
// is no object.
TEST_F(InitSettingTest, ModeAndWhatItPrints) {
  struct Case {
    const char* settings;
    const char* output;
    int b_mode;
  } cases[] = {
      {"{}", "", 1},
      {"null", "", 1},
      {R"({"appSetting": 5})", "", 1},
      {R"({"appSetting": {}})", "", 1},
      {R"({"appSetting": {"b_mode": null}})", "", 1},
      {R"({"appSetting": {"b_mode": "3"}})", "InitSetting 12 b_mode_:3\nhere 1\n", 3},
      {R"({"appSetting": {"b_mode": 3}})", "InitSetting 12 b_mode_:3\nhere 1\n", 3},
      {R"({"appSetting": {"b_mode": 3.0}})", "InitSetting 12 b_mode_:3\nhere 1\n", 3},
      {R"({"appSetting": {"b_mode": " -2"}})", "InitSetting 12 b_mode_:-2\n", -2},
      {R"({"appSetting": {"b_mode": "2x"}})", "InitSetting 12 b_mode_:2\n", 2},
      {R"({"appSetting": {"b_mode": "abc"}})", "InitSetting 12 b_mode_:0\n", 0},
      {R"({"appSetting": {"b_mode": ""}})", "InitSetting 12 b_mode_:0\n", 0},
      {R"({"appSetting": {"b_mode": true}})", "InitSetting 12 b_mode_:0\n", 0},
      // Threshold settings are read in mode 3 only.
      {R"({"appSetting": {"b_mode": 1}, "thresholdSetting": {"k": {}}})", "InitSetting 12 b_mode_:1\n", 1},
      {R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {}})", "InitSetting 12 b_mode_:3\nhere 1\nhere 2\n", 3},
      {R"({"appSetting": {"b_mode": 3}, "thresholdSetting": "text"})", "InitSetting 12 b_mode_:3\nhere 1\nhere 2\n", 3},
      {R"({"appSetting": {"b_mode": 3}, "thresholdSetting": null})", "InitSetting 12 b_mode_:3\nhere 1\n", 3},
      {R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {"k": 5, "s": "x"}})",
       "InitSetting 12 b_mode_:3\nhere 1\nhere 2\nhere k\nhere s\n", 3},
  };
  for (const Case& c : cases) {
    // New for each row, hiding the fixture's controller: a mode of 3 left by one row would survive
    // into a following row that gives no b_mode.
    RecordingController controller;
    TestDevice fresh(controller);
    fresh.data_id_ = 12;
    const Json::Value settings = ParseJson(c.settings);
    EXPECT_EQ(c.output, StdoutOf([&] { fresh.InitSetting(settings); })) << c.settings;
    EXPECT_EQ(c.b_mode, fresh.b_mode_) << c.settings;
    EXPECT_TRUE(fresh.alarm_ids_.empty()) << c.settings;
    EXPECT_TRUE(fresh.signal_names_.empty()) << c.settings;
    // The id reaches the record in each row, even for "{}" and "null", so it does not depend on
    // appSetting.
    EXPECT_EQ(12u, fresh.data_.data_id) << c.settings;
  }
}

// The settings list b, ab, a, and the output comes as a, ab, b: a name sorts before a longer one
// that starts with it. Numbers and numeric strings print alike.
TEST_F(InitSettingTest, MembersAreVisitedInByteOrderOfTheirNames) {
  EXPECT_EQ(
      "InitSetting 12 b_mode_:3\nhere 1\nhere 2\n"
      "here a\nmobile:a:1;2;3; level:0 value:0\n"
      "here ab\nmobile:ab:4;5;6; level:0 value:0\n"
      "here b\nmobile:b:7;8;9; level:0 value:0\n",
      Init(R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {
               "b": {"NMAlarmID": 7, "ID": 8, "SignalNumber": 9},
               "ab": {"NMAlarmID": "4", "ID": "5", "SignalNumber": "6"},
               "a": {"NMAlarmID": 1, "ID": 2, "SignalNumber": 3}}})"));
}

// A null SignalName counts as absent: it adds no entry to signal_names_ and, unlike the three id
// fields, prints no "is missing" line.
TEST_F(InitSettingTest, EmptySignalGivesThreeMissingLinesAndZeroEntriesInTheHostMaps) {
  EXPECT_EQ(
      "InitSetting 12 b_mode_:3\nhere 1\nhere 2\nhere k\n"
      "12 NMAlarmID is missing\n12 ID is missing\n12 SignalNumber is missing\n"
      "mobile:k:;;; level:0 value:0\n",
      Init(R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {"k": {"SignalName": null}}})"));
  EXPECT_EQ(";;;", device.alarm_ids_.at("k"));
  EXPECT_TRUE(device.signal_names_.empty());
  // Nothing was seeded for "k", so the lookup for the printed line is what creates these zero
  // entries. Code that walks the two maps afterwards meets keys that have no real threshold.
  EXPECT_EQ((std::map<std::string, int>{{"k", 0}}), device.threshold_levels_);
  EXPECT_EQ((std::map<std::string, float>{{"k", 0.0f}}), device.threshold_values_);
}

TEST_F(InitSettingTest, ValuesPrintInTheStreamsDefaultFormat) {
  device.threshold_levels_["k"] = -4;
  // Six significant digits are the stream's default, so 1e7 prints as "1e+07", while the 250 of
  // the worked example prints in full.
  device.threshold_values_["k"] = 1e7f;
  const std::string out = Init(
      R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {"k": {"NMAlarmID": 1, "ID": true, "SignalNumber": 2.5}}})");
  EXPECT_NE(std::string::npos, out.find("mobile:k:1;true;2.5; level:-4 value:1e+07\n")) << out;
}

TEST_F(InitSettingTest, LaterCallsAddAndReplaceButNeverClear) {
  Init(R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {"a": {"SignalName": "A", "ID": 1}}})");
  // This call has no appSetting, yet its thresholds are read because the mode is still 3 from the
  // first call. Signal "a" gives no SignalName here and keeps "A", while its ids go from ";1;;" to
  // ";2;;".
  Init(R"({"thresholdSetting": {"b": {"SignalName": "B"}, "a": {"ID": 2}}})");
  EXPECT_EQ(3, device.b_mode_);
  EXPECT_EQ("A", device.signal_names_.at("a"));
  EXPECT_EQ("B", device.signal_names_.at("b"));
  EXPECT_EQ(";2;;", device.alarm_ids_.at("a"));
}

TEST_F(InitSettingTest, EndsWithTheFrameworksPortSettings) {
  Init(R"({"appSetting": {"b_mode": 3}, "portSetting": {"unit": 7}})");
  // A device given no portSetting has unit 1, so 7 can only come from the settings.
  EXPECT_EQ(7, device.EffectivePort().unit_id);
}

// The JSON library's errors propagate; what was set before stays, the framework's
// settings are not read.
TEST_F(InitSettingTest, JsonErrorsPropagateAndKeepWhatWasSet) {
  struct Case {
    const char* settings;
    // Tells where the error struck: 1 means before the mode was stored, 3 means later, among the
    // threshold settings.
    int b_mode_after;
  } cases[] = {
      {R"([1, 2])", 1},
      {R"({"appSetting": {"b_mode": [3]}, "portSetting": {"unit": 7}})", 1},
      {R"({"appSetting": {"b_mode": {"v": 3}}, "portSetting": {"unit": 7}})", 1},
      {R"({"appSetting": {"b_mode": 3}, "thresholdSetting": [{"ID": 1}], "portSetting": {"unit": 7}})", 3},
      {R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {"k": {"SignalName": ["x"]}}, "portSetting": {"unit": 7}})",
       3},
      {R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {"k": {"ID": {"x": 1}}}, "portSetting": {"unit": 7}})", 3},
  };
  for (const Case& c : cases) {
    RecordingController controller;
    TestDevice fresh(controller);
    fresh.data_id_ = 12;
    const Json::Value settings = ParseJson(c.settings);
    // EXPECT_THROW catches the exception, so the matching GetCapturedStdout is reached in each
    // row. It has to be, since googletest allows only one stdout capture at a time. The text
    // itself is dropped unchecked.
    testing::internal::CaptureStdout();
    EXPECT_THROW(fresh.InitSetting(settings), Json::LogicError) << c.settings;
    testing::internal::GetCapturedStdout();
    // Holds even when the settings are an array, so the id is copied before the first read that
    // can throw.
    EXPECT_EQ(12u, fresh.data_.data_id) << c.settings;
    EXPECT_EQ(c.b_mode_after, fresh.b_mode_) << c.settings;
    // Five rows ask for unit 7; still finding 1 shows that the port settings come after everything
    // that threw.
    EXPECT_EQ(1, fresh.EffectivePort().unit_id) << c.settings;
  }
}

}  // namespace
