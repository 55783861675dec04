// The configuration's shape: what each device's settings become, and what is refused.
#include <string>

#include <gtest/gtest.h>

#include "HostConfig.h"

namespace {

// Hands configuration texts straight to HostConfig::Parse, with no file and no host process. The
// accepted text is checked through the filled config: dataId moves to a field of its own, and what
// remains of the object becomes the device's settings. The refused texts form a table run by one
// parameterised test, where Parse must return false and leave the expected reason in error.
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
  EXPECT_EQ(4294967295u, config.devices[1].data_id);
  EXPECT_EQ(2u, config.devices[1].settings["thresholdSetting"].size());
}

struct Refused {
  const char* name;
  const char* text;
  // Compared as a whole, so a changed word or column number fails the case; the wording of the
  // JSON errors comes from the parser.
  const char* error;
};

// Lets gtest print the case's name in place of the struct's raw bytes.
void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class HostConfigRefuses : public testing::TestWithParam<Refused> {};

TEST_P(HostConfigRefuses, WithOneLineSayingWhy) {
  HostConfig config;
  std::string error;
  // The reason is only worth comparing if the text was refused, so both are checked.
  EXPECT_FALSE(HostConfig::Parse(GetParam().text, config, error));
  EXPECT_EQ(GetParam().error, error);
}

// Columns count from 1: the stray x is character 30, and the second "dataId" begins at character
// 28. A key repeated within one object is stopped as invalid JSON, while an id shared by two
// objects is found later and reported with the zero-based index of the second, here devices[2].
// The text "12" is not converted to a number.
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
                "device 3 (devices[2]): dataId 3 is given twice"}),
    [](const testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

}  // namespace
