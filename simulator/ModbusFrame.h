#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Wraps a PDU into the ADU of either transport, for the answers the simulator writes itself.
class ModbusFrame {
 public:
  // CRC-16/Modbus (polynomial 0xA001 reflected, initial 0xFFFF).
  static std::uint16_t Crc16(const std::uint8_t* data, std::size_t length);

  // unit, PDU, CRC low byte first. `corruptCrc` flips the CRC's bits.
  static std::vector<std::uint8_t> Rtu(int unit, const std::vector<std::uint8_t>& pdu, bool corrupt_crc = false);

  // MBAP header (transaction id, protocol 0, length, unit), then the PDU.
  static std::vector<std::uint8_t> Tcp(std::uint16_t transaction_id, int unit, const std::vector<std::uint8_t>& pdu);
};
