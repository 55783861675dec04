// The framework's own port keys, read by SPModbus::InitSetting.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "RecordingController.h"
#include "TestDevices.h"

namespace {

// Feeds a settings text to a fresh device and checks the port settings that come out. Each test
// goes through PortOf, which builds its own controller and device on every call, so no case
// inherits settings from another. Accepted texts are judged field by field on the returned config,
// which is a copy because the device ends with the call. Refused texts are judged by the
// std::invalid_argument that leaves PortOf.
SerialPortConfig PortOf(const std::string& settings, uint8_t serial_option = 0) {
  RecordingController controller;
  TestDevice device(controller);
  device.serial_option_ = serial_option;
  // The qualified name bypasses virtual dispatch, so the base class's reading runs even where a
  // derived class overrides InitSetting.
  device.SPModbus::InitSetting(ParseJson(settings));
  return device.EffectivePort();
}

TEST(PortSetting, DefaultsComeFromTheDevice) {
  const SerialPortConfig port = PortOf("{}");
  EXPECT_EQ("", port.device);
  EXPECT_EQ(1, port.unit_id);
  EXPECT_EQ(9600, port.baud);
  EXPECT_EQ(PARITY_NONE, port.parity);
  EXPECT_EQ(8, port.data_bits);
  EXPECT_EQ(1, port.stop_bits);
  EXPECT_EQ(500, port.response_timeout_ms);
}

TEST(PortSetting, LineFormatCodeGivesParityAndStopBits) {
  EXPECT_EQ(PARITY_EVEN, PortOf("{}", 2).parity);
  EXPECT_EQ(PARITY_ODD, PortOf("{}", 3).parity);
  EXPECT_EQ(2, PortOf("{}", 4).stop_bits);
  // An explicit key wins over the code: option 2 alone gives even parity, but "N" brings it back
  // to none.
  EXPECT_EQ(PARITY_NONE, PortOf(R"({"portSetting": {"parity": "N"}})", 2).parity);
}

TEST(PortSetting, KeysAreRead) {
  const SerialPortConfig port = PortOf(R"({"portSetting": {"device": "/dev/ttyUSB0", "unit": 7, "baud": 19200,
      "parity": "E", "dataBits": 7, "stopBits": 2, "timeoutMs": 300, "byteTimeoutMs": 50}})");
  EXPECT_EQ("/dev/ttyUSB0", port.device);
  EXPECT_EQ(7, port.unit_id);
  EXPECT_EQ(19200, port.baud);
  EXPECT_EQ(PARITY_EVEN, port.parity);
  EXPECT_EQ(7, port.data_bits);
  EXPECT_EQ(2, port.stop_bits);
  EXPECT_EQ(300, port.response_timeout_ms);
  EXPECT_EQ(50, port.byte_timeout_ms);

  const SerialPortConfig tcp = PortOf(R"({"portSetting": {"tcp": "192.168.1.20:1502"}})");
  EXPECT_EQ("192.168.1.20", tcp.tcp_host);
  EXPECT_EQ(1502, tcp.tcp_port);
}

TEST(PortSetting, WrongKeysAreRefused) {
  // Units 0 and 248 lie just outside 1 to 247, "1" is text where a number is needed, 99999 exceeds
  // the highest TCP port 65535, and null does not count as an absent key.
  const char* bad[] = {
      R"({"portSetting": "/dev/ttyUSB0"})",  R"({"portSetting": {"unit": 0}})",
      R"({"portSetting": {"unit": 248}})",   R"({"portSetting": {"unit": "1"}})",
      R"({"portSetting": {"parity": "X"}})", R"({"portSetting": {"dataBits": 9}})",
      R"({"portSetting": {"stopBits": 3}})", R"({"portSetting": {"device": 5}})",
      R"({"portSetting": {"tcp": "host"}})", R"({"portSetting": {"tcp": "host:99999"}})",
      R"({"portSetting": {"tcp": ":502"}})", R"({"portSetting": {"timeoutMs": 0}})",
      R"({"portSetting": {"baud": null}})",
  };
  for (const char* settings : bad) EXPECT_THROW(PortOf(settings), std::invalid_argument) << settings;
}

// A misspelt key would leave its default in place: it is refused, by name.
TEST(PortSetting, UnknownKeysAreRefusedByName) {
  // Compared in full, order included, so a new port key has to be added here as well.
  const char* const known = " (known: device, tcp, unit, baud, parity, dataBits, stopBits, timeoutMs, byteTimeoutMs)";
  const struct {
    const char* settings;
    const char* key;
  } cases[] = {
      {R"({"portSetting": {"device": "/dev/ttyUSB0", "baudrate": 19200}})", "baudrate"},
      {R"({"portSetting": {"Baud": 19200}})", "Baud"},
      {R"({"portSetting": {"unit": 2, "timeout": 300}})", "timeout"},
      {R"({"portSetting": {"": 1}})", ""},
  };
  for (const auto& c : cases) {
    try {
      PortOf(c.settings);
      // Reached only when nothing was thrown; without it an accepted key would pass unnoticed.
      ADD_FAILURE() << c.settings << " taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string("portSetting.") + c.key + ": unknown key" + known, e.what());
    }
  }
}

}  // namespace
