// The configuration's shape: what each device's settings become, and what is refused; and how
// it is read.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ParseJson.h"
#include "TempDir.h"
#include "config/HostConfig.h"

namespace {

// Checks a configuration on its way from text to settings. Parse is given JSON directly and must
// yield one entry per device, with the controller's own keys taken out of the settings, or an
// exact error line. Load is given real files and FIFOs, and must also keep to a size limit, a
// timeout and a signal callback while it waits for the text. UnreadableSetting is then asked which
// setting has a shape that cannot be read as text. Errors are compared whole, so a change of
// wording in HostConfig must be made here as well.
TEST(HostConfig, EachDeviceObjectWithoutItsDataIdIsItsSettings) {
  HostConfig config;
  std::string error;
  ASSERT_TRUE(HostConfig::Parse(R"({"devices": [
      {"dataId": 101, "appSetting": {"b_mode": "3"}, "portSetting": {"device": "/dev/ttyUSB0", "unit": 1}},
      {"dataId": 4294967295, "thresholdSetting": {"Ua": {}, "Ub": {}}}]})",
                                config, error))
      << error;
  ASSERT_EQ(2u, config.devices.size());
  EXPECT_EQ(101u, config.devices[0].data_id);
  EXPECT_FALSE(config.devices[0].settings.isMember("dataId"));
  EXPECT_EQ("3", config.devices[0].settings["appSetting"]["b_mode"].asString());
  EXPECT_EQ(1, config.devices[0].settings["portSetting"]["unit"].asInt());
  // The largest id taken: it needs all 32 bits unsigned and would not fit an int.
  EXPECT_EQ(4294967295u, config.devices[1].data_id);
  EXPECT_EQ(2u, config.devices[1].settings["thresholdSetting"].size());
}

TEST(HostConfig, TheScheduleKeysAreTheControllersNotThePlugins) {
  HostConfig config;
  std::string error;
  ASSERT_TRUE(HostConfig::Parse(R"({"devices": [
      {"dataId": 1, "intervalMs": 250, "offlineRetryMaxMs": 5000, "appSetting": {}},
      {"dataId": 2, "intervalMs": 0}, {"dataId": 3}]})",
                                config, error))
      << error;
  ASSERT_EQ(3u, config.devices.size());
  EXPECT_EQ(250, config.devices[0].interval_ms);
  EXPECT_EQ(5000, config.devices[0].offline_retry_max_ms);
  // Both schedule keys are gone along with dataId; what is left is what the settings hold for the
  // plug-in.
  EXPECT_EQ(Json::Value::Members{"appSetting"}, config.devices[0].settings.getMemberNames());
  // An interval of 0 is a value of its own and must stay distinct from an absent one, which gives
  // -1 below.
  EXPECT_EQ(0, config.devices[1].interval_ms);
  // 60000 ms is the default when offlineRetryMaxMs is not given.
  EXPECT_EQ(60000, config.devices[1].offline_retry_max_ms);
  EXPECT_EQ(-1, config.devices[2].interval_ms);  // the run's --interval
  EXPECT_EQ(60000, config.devices[2].offline_retry_max_ms);
}

// Holds std::string rather than const char*, because the nesting case builds its text by
// concatenation.
struct Refused {
  std::string name;
  std::string text;
  std::string error;
};

// GoogleTest finds this by its argument's type and prints the name in place of the whole case.
void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class HostConfigRefuses : public testing::TestWithParam<Refused> {};

TEST_P(HostConfigRefuses, WithOneLineSayingWhy) {
  HostConfig config;
  std::string error;
  EXPECT_FALSE(HostConfig::Parse(GetParam().text, config, error));
  EXPECT_EQ(GetParam().error, error);
}

// Columns in the JSON errors count from 1: in TrailingText the object ends at column 28, a blank
// follows, and the x stands at 30. A bad dataId, interval or retry time is reported by the
// device's place alone, as devices[0]; an unknown key or a repeated id also names the id, as
// device 2 (devices[1]). Where a device has both an unknown key and a repeated id, the unknown key
// is reported. NestedTooDeep has 62 arrays inside the three outer levels, 65 in all, one over the
// limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostConfigRefuses,
    testing::Values(
        Refused{"Empty", "", "not valid JSON: Line 1, Column 1: Syntax error: value, object or array expected."},
        Refused{"TrailingText", R"({"devices": [{"dataId": 1}]} x)",
                "not valid JSON: Line 1, Column 30: Extra non-whitespace after JSON value."},
        Refused{"DuplicateKey", R"({"devices": [{"dataId": 1, "dataId": 2}]})",
                "not valid JSON: Line 1, Column 28: Duplicate key: 'dataId'"},
        Refused{"Array", "[]", "not a configuration: expected an object {\"devices\": [...]}"},
        Refused{"NoDevices", "{}", "not a configuration: expected an object {\"devices\": [...]}"},
        Refused{"EmptyDevices", R"({"devices": []})", "\"devices\" must be an array of at least one device object"},
        Refused{"DeviceNotObject", R"({"devices": [7]})", "devices[0] is not an object"},
        Refused{"NegativeDataId", R"({"devices": [{"dataId": -1}]})",
                "devices[0]: \"dataId\" must be a whole number from 0 to 4294967295"},
        Refused{"FractionalDataId", R"({"devices": [{"dataId": 1.5}]})",
                "devices[0]: \"dataId\" must be a whole number from 0 to 4294967295"},
        Refused{"TextDataId", R"({"devices": [{"dataId": "12"}]})",
                "devices[0]: \"dataId\" must be a whole number from 0 to 4294967295"},
        Refused{"DataIdTwice", R"({"devices": [{"dataId": 3}, {"dataId": 4}, {"dataId": 3}]})",
                "device 3 (devices[2]): dataId 3 is given twice"},
        Refused{"NegativeInterval", R"({"devices": [{"dataId": 1, "intervalMs": -1}]})",
                "devices[0]: \"intervalMs\" must be a whole number of milliseconds from 0 to 3600000"},
        Refused{"IntervalAsText", R"({"devices": [{"dataId": 1, "intervalMs": "100"}]})",
                "devices[0]: \"intervalMs\" must be a whole number of milliseconds from 0 to 3600000"},
        Refused{"NullInterval", R"({"devices": [{"dataId": 1, "intervalMs": null}]})",
                "devices[0]: \"intervalMs\" must be a whole number of milliseconds from 0 to 3600000"},
        Refused{"IntervalAboveAnHour", R"({"devices": [{"dataId": 1}, {"dataId": 2, "intervalMs": 3600001}]})",
                "devices[1]: \"intervalMs\" must be a whole number of milliseconds from 0 to 3600000"},
        Refused{"NoRetryTime", R"({"devices": [{"dataId": 1, "offlineRetryMaxMs": 0}]})",
                "devices[0]: \"offlineRetryMaxMs\" must be a whole number of milliseconds from 1 to 86400000"},
        Refused{"FractionalRetryTime", R"({"devices": [{"dataId": 1, "offlineRetryMaxMs": 10.5}]})",
                "devices[0]: \"offlineRetryMaxMs\" must be a whole number of milliseconds from 1 to 86400000"},
        Refused{"UnknownTopLevelKey", R"({"devices": [{"dataId": 1}], "device": []})",
                "unknown key \"device\" (known: devices, mqtt, history)"},
        Refused{"UnknownDeviceKey", R"({"devices": [{"dataId": 1}, {"dataId": 2, "portSettings": {}}]})",
                "device 2 (devices[1]): unknown key \"portSettings\" (known: dataId, appSetting, "
                "thresholdSetting, portSetting, intervalMs, offlineRetryMaxMs)"},
        Refused{"UnknownDeviceKeyBeforeItsDataIdTwice", R"({"devices": [{"dataId": 1}, {"dataId": 1, "b_mode": 3}]})",
                "device 1 (devices[1]): unknown key \"b_mode\" (known: dataId, appSetting, "
                "thresholdSetting, portSetting, intervalMs, offlineRetryMaxMs)"},
        Refused{"NestedTooDeep",
                "{\"devices\": [{\"dataId\": 1, \"appSetting\": " + std::string(62, '[') + std::string(62, ']') + "}]}",
                "nested deeper than 64 levels"}),
    [](const testing::TestParamInfo<Refused>& info) { return info.param.name; });

TEST(HostConfig, TakesTheKeysOfTheHostsOtherPartsAndNestingUpToItsLimit) {
  HostConfig config;
  std::string error;
  // mqtt and history are accepted at the top level though no device uses them. Inside appSetting
  // the names are not checked: "anything" passes, while an unknown key beside dataId is refused.
  EXPECT_TRUE(HostConfig::Parse(R"({"devices": [{"dataId": 1, "intervalMs": 500, "offlineRetryMaxMs": 60000,
      "appSetting": {"b_mode": "1", "anything": {"the plug-in's": true}}, "thresholdSetting": {}, "portSetting": {}}],
      "mqtt": {"host": "127.0.0.1"}, "history": {"days": 30}})",
                                config, error))
      << error;
  // 61 levels of arrays inside the three of the configuration itself: 64 in all.
  const std::string deep =
      "{\"devices\": [{\"dataId\": 1, \"appSetting\": " + std::string(61, '[') + std::string(61, ']') + "}]}";
  EXPECT_TRUE(HostConfig::Parse(deep, config, error)) << error;
}

// The configuration read from real files: a FIFO, a device that never ends, a file too big.
class HostConfigLoad : public testing::Test {
 protected:
  std::string Path(const std::string& name) { return temp_.Path(name); }
  std::string Fifo(const std::string& name) {
    const std::string path = Path(name);
    // An EXPECT, because an ASSERT returns without a value and does not compile in a function that
    // returns a string.
    EXPECT_EQ(0, mkfifo(path.c_str(), 0600));
    return path;
  }

  TempDir temp_{"qlt507d-config-test"};
};

const char kOneDevice[] = R"({"devices": [{"dataId": 7, "portSetting": {"device": "/dev/ttyUSB0"}}]})";

TEST_F(HostConfigLoad, ReadsAFileAndAFifoWhoseWriterComes) {
  const std::string file = Path("meters.json");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before Load opens it.
  std::ofstream(file) << kOneDevice;
  HostConfig config;
  std::string error;
  ASSERT_TRUE(HostConfig::Load(file, config, error)) << error;
  ASSERT_EQ(1u, config.devices.size());
  EXPECT_EQ(7u, config.devices[0].data_id);

  const std::string fifo = Fifo("meters.fifo");
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs a thread of its
  // own: on this one, Load would never be reached. The stream's end closes the FIFO, and that
  // tells the reader the text is complete.
  std::thread writer([&fifo] { std::ofstream(fifo) << kOneDevice; });
  // A second config, so that the device read from the file cannot pass for one read from the FIFO.
  HostConfig from_fifo;
  const bool loaded = HostConfig::Load(fifo, from_fifo, error);
  // Joined before the ASSERT: a failed ASSERT returns from the test, and destroying a thread not
  // yet joined ends the whole program.
  writer.join();
  ASSERT_TRUE(loaded) << error;
  ASSERT_EQ(1u, from_fifo.devices.size());
  EXPECT_EQ(7u, from_fifo.devices[0].data_id);
}

TEST_F(HostConfigLoad, OfAtMostItsSizeLimit) {
  // Valid JSON with blanks up to the limit, then one byte more.
  const std::string text = kOneDevice;
  const std::string at_limit = Path("at-limit.json");
  // The blanks fill the file to exactly kMaxBytes, counting the text itself; JSON allows them
  // after the value, so only the size can decide.
  std::ofstream(at_limit) << text << std::string(HostConfig::kMaxBytes - text.size(), ' ');
  HostConfig config;
  std::string error;
  EXPECT_TRUE(HostConfig::Load(at_limit, config, error)) << error;

  const std::string over = Path("over.json");
  std::ofstream(over) << text << std::string(HostConfig::kMaxBytes - text.size() + 1, ' ');
  EXPECT_FALSE(HostConfig::Load(over, config, error));
  EXPECT_EQ("larger than 1 MiB", error);

  // /dev/zero has no end and no useful size to look up, so the limit must hold on the bytes read.
  EXPECT_FALSE(HostConfig::Load("/dev/zero", config, error));
  EXPECT_EQ("larger than 1 MiB", error);
}

TEST_F(HostConfigLoad, WaitingForAFifoWithoutWriterEndsOnASignal) {
  const std::string fifo = Fifo("no-writer.fifo");
  int asked = 0;
  HostConfig config;
  std::string error;
  // The wait asks again and again while nothing comes; the third time a signal is there.
  EXPECT_FALSE(HostConfig::Load(fifo, config, error, [&asked] { return ++asked < 3 ? 0 : SIGTERM; }));
  EXPECT_EQ("not read: signal 15 ended the wait for its text", error);
  EXPECT_EQ(3, asked);
}

TEST_F(HostConfigLoad, AFifoWithoutWriterIsGivenUpAfterTheTimeout) {
  const std::string fifo = Fifo("silent.fifo");
  HostConfig config;
  std::string error;
  // Asked once a wait slice (50 ms, less only for the last): at most 5 times in 200 ms, far
  // fewer than a wait of the full 10 s would ask, however slow the machine.
  int asked = 0;
  // The callback counts and, through the comma, always gives 0, so only the timeout of 200 ms, the
  // last argument, can end this wait.
  EXPECT_FALSE(HostConfig::Load(
      fifo, config, error, [&asked] { return ++asked, 0; }, 200));
  EXPECT_EQ("not read: its text did not end within 200 ms", error);
  // One more than the five expected; 10 s in slices of 50 ms would come to about 200.
  EXPECT_LE(asked, 6);
  // A writer that writes only part of the text and keeps the FIFO open is no better.
  const int writer = open(fifo.c_str(), O_RDWR);  // does not wait for a reader
  ASSERT_GE(writer, 0);
  const char part[] = "{\"devices\": [";
  // The few bytes fit the FIFO's buffer, so the write returns before anyone reads. The 1 taken off
  // leaves out the array's closing null.
  ASSERT_EQ(static_cast<ssize_t>(sizeof part - 1), write(writer, part, sizeof part - 1));
  // An empty function stands for no signal callback. The descriptor stays open until Load has
  // returned: closed earlier, it would let the reader see the end of the text in place of a
  // timeout.
  EXPECT_FALSE(HostConfig::Load(fifo, config, error, std::function<int()>(), 200));
  close(writer);
  EXPECT_EQ("not read: its text did not end within 200 ms", error);
}

TEST_F(HostConfigLoad, SaysWhyAFileCannotBeRead) {
  HostConfig config;
  std::string error;
  EXPECT_FALSE(HostConfig::Load(Path("absent.json"), config, error));
  EXPECT_EQ("No such file or directory", error);
  // A directory gives a longer message than an absent file: the system's text comes after "cannot
  // be read: ".
  EXPECT_FALSE(HostConfig::Load(temp_.path(), config, error));
  EXPECT_EQ("cannot be read: Is a directory", error);
}

// Settings as JSON and the dotted path of the setting to be named, empty when there is none to
// name.
struct Unreadable {
  const char* name;
  const char* settings;
  const char* key;
};

void PrintTo(const Unreadable& c, std::ostream* os) { *os << c.name; }

class HostConfigNamesTheSetting : public testing::TestWithParam<Unreadable> {};

TEST_P(HostConfigNamesTheSetting, ThePluginCouldNotReadAsText) {
  // ParseJson turns the case into the settings of one device, without the devices array around
  // them.
  EXPECT_EQ(GetParam().key, HostConfig::UnreadableSetting(ParseJson(GetParam().settings)));
}

// Numbers and booleans count as readable text, so b_mode 3 and ID true are not named; arrays and
// objects are. In SignalField the sound Ia entry is passed over and the path leads to the field in
// Ua. A thresholdSetting that is a filled array is named itself, while an appSetting that is an
// array gives the empty path, as does a plain 5 in place of a threshold's object.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostConfigNamesTheSetting,
    testing::Values(
        Unreadable{"ModeArray", R"({"appSetting": {"b_mode": [3]}})", "appSetting.b_mode"},
        Unreadable{"ModeObject", R"({"appSetting": {"b_mode": {}}, "thresholdSetting": []})", "appSetting.b_mode"},
        Unreadable{"ThresholdsArray", R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": [1]})",
                   "thresholdSetting"},
        Unreadable{"SignalField", R"({"thresholdSetting": {"Ia": {"ID": 1}, "Ua": {"SignalNumber": [1]}}})",
                   "thresholdSetting.Ua.SignalNumber"},
        Unreadable{"AllScalars", R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {"Ua": {"ID": true}, "x": 5}})",
                   ""},
        Unreadable{"AppSettingNotAnObject", R"({"appSetting": [1]})", ""}),
    [](const testing::TestParamInfo<Unreadable>& info) { return std::string(info.param.name); });

}  // namespace
