#pragma once

#include <cstdint>
#include <vector>

// A request as libmodbus received it, and the PDUs (function code onwards) that answer it.
class Request {
 public:
  // `adu` is what modbus_receive filled, `headerLength` what modbus_get_header_length gives
  // (1 for RTU, 7 for TCP). Fields a function code does not have stay 0.
  static Request Parse(const std::uint8_t* adu, int length, int header_length);

  int unit = 0;
  int function = 0;
  int address = 0;
  int count = 0;                      // registers read or written
  std::vector<std::uint16_t> values;  // written values (0x06, 0x10)
  std::uint16_t transaction_id = 0;   // TCP only

  bool IsRead() const { return function == 0x03; }
  bool IsWrite() const { return function == 0x06 || function == 0x10; }

  // The exception code a meter answers with, as libmodbus's modbus_reply decides it:
  // 1 illegal function, 3 illegal value (count or byte count), 2 illegal address; 0 for none.
  int ExceptionCode() const;

  std::vector<std::uint8_t> ReadAnswer(const std::uint16_t* words) const;
  // `wrongEcho`: 0x06 echoes value + 1, 0x10 echoes count + 1.
  std::vector<std::uint8_t> WriteAnswer(bool wrong_echo) const;
  std::vector<std::uint8_t> ExceptionAnswer(int code) const;

 private:
  int byte_count_ = 0;  // 0x10
};
