/*
 * Builds complete RTU and TCP frames around a PDU, with Rtu() appending the checksum that Crc16()
 * computes.
 */
#include "ModbusFrame.h"

std::uint16_t ModbusFrame::Crc16(const std::uint8_t* data, std::size_t length) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    // Each byte enters at the low end and is shifted out bit by bit, with the polynomial applied
    // whenever a 1 leaves.
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1u) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001u) : static_cast<std::uint16_t>(crc >> 1);
  }
  return crc;
}

std::vector<std::uint8_t> ModbusFrame::Rtu(int unit, const std::vector<std::uint8_t>& pdu, bool corrupt_crc) {
  std::vector<std::uint8_t> adu;
  adu.reserve(pdu.size() + 3);
  adu.push_back(static_cast<std::uint8_t>(unit));
  adu.insert(adu.end(), pdu.begin(), pdu.end());
  // Taken after the PDU is in place, since the CRC covers the unit as well.
  std::uint16_t crc = Crc16(adu.data(), adu.size());
  // Inverting all 16 bits cannot yield the right value by chance.
  if (corrupt_crc) crc = static_cast<std::uint16_t>(~crc);
  adu.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  adu.push_back(static_cast<std::uint8_t>(crc >> 8));
  return adu;
}

std::vector<std::uint8_t> ModbusFrame::Tcp(std::uint16_t transaction_id, int unit,
                                           const std::vector<std::uint8_t>& pdu) {
  // The unit byte counts too: a 5-byte PDU gives a length of 6.
  std::size_t length = pdu.size() + 1;
  std::vector<std::uint8_t> adu{static_cast<std::uint8_t>(transaction_id >> 8),
                                static_cast<std::uint8_t>(transaction_id & 0xFF),
                                0,
                                0,
                                static_cast<std::uint8_t>(length >> 8),
                                static_cast<std::uint8_t>(length & 0xFF),
                                static_cast<std::uint8_t>(unit)};
  adu.insert(adu.end(), pdu.begin(), pdu.end());
  return adu;
}
