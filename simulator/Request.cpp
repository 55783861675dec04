#include "Request.h"

#include "RegisterLayout.h"

namespace {

int word(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }

void put(std::vector<std::uint8_t>& out, int value) {
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

constexpr int kMaxRead = 125;
constexpr int kMaxWrite = 123;

}  // namespace

Request Request::parse(const std::uint8_t* adu, int length, int headerLength) {
  Request r;
  if (length < headerLength + 1) return r;
  if (headerLength == 7) r.transactionId = static_cast<std::uint16_t>(word(adu));
  r.unit = adu[headerLength - 1];
  const std::uint8_t* pdu = adu + headerLength;
  // An RTU ADU ends in two CRC bytes, a TCP one does not.
  int pduLength = length - headerLength - (headerLength == 1 ? 2 : 0);
  r.function = pdu[0];
  if (pduLength >= 3) r.address = word(pdu + 1);
  switch (r.function) {
    case 0x05:
    case 0x06:
      r.count = 1;
      if (pduLength >= 5 && r.function == 0x06) r.values.push_back(static_cast<std::uint16_t>(word(pdu + 3)));
      break;
    case 0x10:
      if (pduLength >= 6) {
        r.count = word(pdu + 3);
        r.byteCount_ = pdu[5];
        for (int i = 0; i < r.byteCount_ / 2 && 6 + 2 * i + 1 < pduLength; ++i)
          r.values.push_back(static_cast<std::uint16_t>(word(pdu + 6 + 2 * i)));
      }
      break;
    default:
      if (pduLength >= 5) r.count = word(pdu + 3);
      break;
  }
  return r;
}

int Request::exceptionCode() const {
  switch (function) {
    case 0x03:
      if (count < 1 || count > kMaxRead) return 3;
      return RegisterLayout::containsRange(address, count) ? 0 : 2;
    case 0x06:
      return RegisterLayout::contains(address) ? 0 : 2;
    case 0x10:
      if (count < 1 || count > kMaxWrite || byteCount_ != 2 * count || static_cast<int>(values.size()) != count)
        return 3;
      return RegisterLayout::containsRange(address, count) ? 0 : 2;
    default:
      return 1;
  }
}

std::vector<std::uint8_t> Request::readAnswer(const std::uint16_t* words) const {
  std::vector<std::uint8_t> pdu{static_cast<std::uint8_t>(function), static_cast<std::uint8_t>(2 * count)};
  for (int i = 0; i < count; ++i) put(pdu, words[i]);
  return pdu;
}

std::vector<std::uint8_t> Request::writeAnswer(bool wrongEcho) const {
  std::vector<std::uint8_t> pdu{static_cast<std::uint8_t>(function)};
  put(pdu, address);
  int extra = wrongEcho ? 1 : 0;
  if (function == 0x06)
    put(pdu, (values.empty() ? 0 : values[0]) + extra);
  else
    put(pdu, count + extra);
  return pdu;
}

std::vector<std::uint8_t> Request::exceptionAnswer(int code) const {
  return {static_cast<std::uint8_t>(function | 0x80), static_cast<std::uint8_t>(code)};
}
