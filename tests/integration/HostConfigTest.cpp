// The configuration's shape: what each device's settings become, and what is refused.
#include <string>

#include <gtest/gtest.h>

#include "HostConfig.h"

namespace {

TEST(HostConfig, EachDeviceObjectWithoutItsDataIdIsItsSettings) {
  HostConfig config;
  std::string error;
  ASSERT_TRUE(HostConfig::Parse(R"({"devices": [
      {"dataId": 101, "appSetting": {"b_mode": "3"}, "portSetting": {"device": "/dev/ttyUSB0", "unit": 1}},
      {"dataId": 4294967295, "custom": [1, 2]}]})",
                                config, error))
      << error;
  ASSERT_EQ(2u, config.devices.size());
  EXPECT_EQ(101u, config.devices[0].data_id);
  EXPECT_FALSE(config.devices[0].settings.isMember("dataId"));
  EXPECT_EQ("3", config.devices[0].settings["appSetting"]["b_mode"].asString());
  EXPECT_EQ(1, config.devices[0].settings["portSetting"]["unit"].asInt());
  EXPECT_EQ(4294967295u, config.devices[1].data_id);
  EXPECT_EQ(2u, config.devices[1].settings["custom"].size());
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
  EXPECT_EQ(Json::Value::Members{"appSetting"}, config.devices[0].settings.getMemberNames());
  EXPECT_EQ(0, config.devices[1].interval_ms);
  EXPECT_EQ(60000, config.devices[1].offline_retry_max_ms);
  EXPECT_EQ(-1, config.devices[2].interval_ms);  // the run's --interval
  EXPECT_EQ(60000, config.devices[2].offline_retry_max_ms);
}

struct Refused {
  const char* name;
  const char* text;
  const char* error;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class HostConfigRefuses : public testing::TestWithParam<Refused> {};

TEST_P(HostConfigRefuses, WithOneLineSayingWhy) {
  HostConfig config;
  std::string error;
  EXPECT_FALSE(HostConfig::Parse(GetParam().text, config, error));
  EXPECT_EQ(GetParam().error, error);
}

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
        Refused{"IntervalAboveAnHour", R"({"devices": [{"dataId": 1}, {"dataId": 2, "intervalMs": 3600001}]})",
                "devices[1]: \"intervalMs\" must be a whole number of milliseconds from 0 to 3600000"},
        Refused{"NoRetryTime", R"({"devices": [{"dataId": 1, "offlineRetryMaxMs": 0}]})",
                "devices[0]: \"offlineRetryMaxMs\" must be a whole number of milliseconds from 1 to 86400000"},
        Refused{"FractionalRetryTime", R"({"devices": [{"dataId": 1, "offlineRetryMaxMs": 10.5}]})",
                "devices[0]: \"offlineRetryMaxMs\" must be a whole number of milliseconds from 1 to 86400000"}),
    [](const testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

}  // namespace
