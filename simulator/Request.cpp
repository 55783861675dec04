/*
 * Takes a received Modbus request apart and builds the PDU that answers it. Parse rejects nothing:
 * whatever is missing stays 0 or absent, and ExceptionCode judges the result afterwards. The
 * answer builders check nothing themselves, so ask ExceptionCode first.
 */
#include "Request.h"

#include "RegisterLayout.h"

namespace {

int WordAt(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }

// High byte first, keeping 16 bits: a wrong echo of 65535 + 1 goes out as 0.
void PutWord(std::vector<std::uint8_t>& out, int value) {
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// The protocol's limits, not the meter's: reading 126 registers gives code 3, while 60 from
// address 10 passes here and gives code 2.
constexpr int kMaxRead = 125;
constexpr int kMaxWrite = 123;

}  // namespace

Request Request::Parse(const std::uint8_t* adu, int length, int header_length) {
  Request r;
  // Too short for a function code: function stays 0, which ExceptionCode answers with 1.
  if (length < header_length + 1) return r;
  if (header_length == 7) r.transaction_id = static_cast<std::uint16_t>(WordAt(adu));
  // The unit id is the last header byte in both framings, index 0 for RTU and 6 for TCP.
  r.unit = adu[header_length - 1];
  const std::uint8_t* pdu = adu + header_length;
  // An RTU ADU ends in two CRC bytes, a TCP one does not.
  int pdu_length = length - header_length - (header_length == 1 ? 2 : 0);
  r.function = pdu[0];
  if (pdu_length >= 3) r.address = WordAt(pdu + 1);
  switch (r.function) {
    case 0x05:
    case 0x06:
      r.count = 1;
      if (pdu_length >= 5 && r.function == 0x06) r.values.push_back(static_cast<std::uint16_t>(WordAt(pdu + 3)));
      break;
    case 0x10:
      if (pdu_length >= 6) {
        r.count = WordAt(pdu + 3);
        r.byte_count_ = pdu[5];
        // Stops at the end of the PDU too. With count 2, byte count 4 and only 8 PDU bytes, one
        // value is stored, and ExceptionCode sees the mismatch and gives 3.
        for (int i = 0; i < r.byte_count_ / 2 && 6 + 2 * i + 1 < pdu_length; ++i)
          r.values.push_back(static_cast<std::uint16_t>(WordAt(pdu + 6 + 2 * i)));
      }
      break;
    default:
      if (pdu_length >= 5) r.count = WordAt(pdu + 3);
      break;
  }
  return r;
}

int Request::ExceptionCode() const {
  switch (function) {
    case 0x03:
      if (count < 1 || count > kMaxRead) return 3;
      return RegisterLayout::ContainsRange(address, count) ? 0 : 2;
    case 0x06:
      return RegisterLayout::Contains(address) ? 0 : 2;
    case 0x10:
      if (count < 1 || count > kMaxWrite || byte_count_ != 2 * count || static_cast<int>(values.size()) != count)
        return 3;
      return RegisterLayout::ContainsRange(address, count) ? 0 : 2;
    default:
      return 1;
  }
}

// The caller supplies at least count words, the first belonging to address.
std::vector<std::uint8_t> Request::ReadAnswer(const std::uint16_t* words) const {
  std::vector<std::uint8_t> pdu{static_cast<std::uint8_t>(function), static_cast<std::uint8_t>(2 * count)};
  for (int i = 0; i < count; ++i) PutWord(pdu, words[i]);
  return pdu;
}

std::vector<std::uint8_t> Request::WriteAnswer(bool wrong_echo) const {
  std::vector<std::uint8_t> pdu{static_cast<std::uint8_t>(function)};
  PutWord(pdu, address);
  int extra = wrong_echo ? 1 : 0;
  if (function == 0x06)
    PutWord(pdu, (values.empty() ? 0 : values[0]) + extra);
  else
    PutWord(pdu, count + extra);
  return pdu;
}

std::vector<std::uint8_t> Request::ExceptionAnswer(int code) const {
  return {static_cast<std::uint8_t>(function | 0x80), static_cast<std::uint8_t>(code)};
}
