/*
 * Turns port settings into a line's identity, a verdict on whether it can be opened, and the times
 * it needs. An empty device path marks Modbus TCP, for which GuardMs and DeadlineMs skip the
 * serial arithmetic. The times build on one another: CharacterUs gives one character's time,
 * SilenceMs scales it to a frame gap, and the other two add the configured time-outs. No state is
 * kept between calls; Key alone consults the file system.
 */
#include "LineSettings.h"

#include <stdlib.h>

#include <algorithm>

#include <modbus/modbus.h>

namespace {

// The line speeds libmodbus can set; it silently uses 9600 for any other.
bool StandardBaud(int baud) {
  static const int kBauds[] = {110,     300,     600,     1200,    2400,    4800,    9600,    19200,
                               38400,   57600,   115200,  230400,  460800,  500000,  576000,  921600,
                               1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
  for (int b : kBauds)
    if (b == baud) return true;
  return false;
}

}  // namespace

std::string LineSettings::Key(const SerialPortConfig& port) {
  if (port.device.empty()) return Name(port);
  // A path that leads nowhere yet (an adapter not plugged in) is its own key.
  char* resolved = realpath(port.device.c_str(), nullptr);
  if (resolved == nullptr) return port.device;
  // realpath allocates its result, so the path is copied out before the buffer is freed.
  const std::string key = resolved;
  free(resolved);
  return key;
}

std::string LineSettings::Name(const SerialPortConfig& port) {
  if (!port.device.empty()) return port.device;
  return port.tcp_host + ":" + std::to_string(port.tcp_port);
}

char LineSettings::ParityLetter(EnumParity parity) {
  switch (parity) {
    case PARITY_EVEN:
      return 'E';
    case PARITY_ODD:
      return 'O';
    default:
      return 'N';
  }
}

std::string LineSettings::Format(const SerialPortConfig& port) {
  if (port.device.empty()) return "Modbus TCP";
  return std::to_string(port.baud) + " " + std::to_string(port.data_bits) + ParityLetter(port.parity) +
         std::to_string(port.stop_bits);
}

std::string LineSettings::Disagreement(const SerialPortConfig& a, const SerialPortConfig& b) {
  auto differs = [](const char* what, const std::string& x, const std::string& y) {
    return std::string(what) + " " + y + " where the line has " + x;
  };
  // Speed, data bits, parity and stop bits are compared in one go through their text; a TCP line
  // `a` has none of them, so only the time-outs count there.
  if (!a.device.empty() && Format(a) != Format(b)) return differs("line format", Format(a), Format(b));
  if (a.response_timeout_ms != b.response_timeout_ms)
    return differs("timeoutMs", std::to_string(a.response_timeout_ms), std::to_string(b.response_timeout_ms));
  if (a.byte_timeout_ms != b.byte_timeout_ms)
    return differs("byteTimeoutMs", std::to_string(a.byte_timeout_ms), std::to_string(b.byte_timeout_ms));
  return std::string();
}

std::string LineSettings::Unsupported(const SerialPortConfig& port) {
  if (port.device.empty()) {
    if (port.tcp_host.empty()) return "neither a serial device (\"device\") nor a TCP address (\"tcp\") is set";
    return std::string();
  }
  if (!StandardBaud(port.baud)) return "line speed " + std::to_string(port.baud) + " is not one a serial port can set";
  if (port.data_bits < 5 || port.data_bits > 8) return "data bits must be 5 to 8";
  if (port.stop_bits != 1 && port.stop_bits != 2) return "stop bits must be 1 or 2";
  return std::string();
}

// Start bit, data bits, optional parity and stop bits, rounded up to a whole microsecond: 9600 8N1
// has 10 bits and gives 1042. The speed must be above 0, which GuardMs and DeadlineMs test first.
int LineSettings::CharacterUs(const SerialPortConfig& port) {
  const int bits = 1 + port.data_bits + (port.parity == PARITY_NONE ? 0 : 1) + port.stop_bits;
  return static_cast<int>((1000000LL * bits + port.baud - 1) / port.baud);
}

int LineSettings::SilenceMs(const SerialPortConfig& port) {
  // 3.5 characters in integer arithmetic, as seven halves: 1042 µs a character gives 3647 µs,
  // which rounds up to 4 ms.
  const int us = port.baud > 19200 ? 1750 : (7 * CharacterUs(port) + 1) / 2;
  return (us + 999) / 1000;
}

int LineSettings::GuardMs(const SerialPortConfig& port) {
  if (port.device.empty() || port.baud <= 0) return port.byte_timeout_ms;
  // 9600 8N1 with both time-outs at 500 gives 4 + 500 + 500 = 1004 ms.
  return SilenceMs(port) + port.byte_timeout_ms + std::min(port.response_timeout_ms, 1000);
}

int LineSettings::DeadlineMs(const SerialPortConfig& port) {
  int frame_ms = 0;
  // At 9600 8N1 the longest frame, 256 characters, takes 267 ms and the silence 4, so two
  // time-outs of 500 make 1271 ms.
  if (!port.device.empty() && port.baud > 0)
    frame_ms = (MODBUS_RTU_MAX_ADU_LENGTH * CharacterUs(port) + 999) / 1000 + SilenceMs(port);
  return port.response_timeout_ms + port.byte_timeout_ms + frame_ms;
}
