#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <modbus/modbus.h>

// A libmodbus master connected to a simulator: RTU 9600 8N1 for a device path, TCP for
// "ADDR:PORT". Each call returns 0 or the errno libmodbus set, and flushes after a failure so
// that a late or broken answer is not read as the next one. The default time-out leaves a busy
// machine room to answer; tests of late answers give libmodbus's own 500 ms.
class ModbusMaster {
 public:
  explicit ModbusMaster(const std::string& path, int unit = 1,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
  ~ModbusMaster();
  ModbusMaster(const ModbusMaster&) = delete;
  ModbusMaster& operator=(const ModbusMaster&) = delete;

  modbus_t* Context() { return context_; }

  int Read(int address, int count, std::vector<std::uint16_t>& words);
  int WriteOne(int address, std::uint16_t value);
  int WriteMany(int address, const std::vector<std::uint16_t>& values);

  // Sends a PDU (function code onwards) as is and returns the whole answer ADU libmodbus
  // received, without checking it against the request.
  int ExchangeRaw(const std::vector<std::uint8_t>& pdu, std::vector<std::uint8_t>& answer);

 private:
  int Failed();

  modbus_t* context_ = nullptr;
};
