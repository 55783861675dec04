/*
 * Judges an answer PDU by its shape against the request's function, address and count, and puts an
 * exchange's outcome into words for messages.
 */
#include "ModbusLink.h"

namespace {

int Word(const uint8_t* p) { return (p[0] << 8) | p[1]; }

}  // namespace

ExchangeError CheckAnswer(int function, int address, int count, const uint8_t* pdu, int len) {
  if (pdu == nullptr || len < 1) return EXCHANGE_BAD_ANSWER;
  // An exception answer carries the function with its top bit set, 3 coming back as 0x83, and one
  // code byte after it.
  if (pdu[0] == (function | 0x80)) return len == 2 ? EXCHANGE_EXCEPTION : EXCHANGE_BAD_ANSWER;
  if (pdu[0] != function) return EXCHANGE_BAD_ANSWER;
  switch (function) {
    case 3:
      // Two registers need a byte count of 4 and 6 bytes in all; testing len first keeps the read
      // of pdu[1] inside the answer.
      if (len < 2 || pdu[1] != 2 * count || len != 2 + pdu[1]) return EXCHANGE_BAD_ANSWER;
      return EXCHANGE_OK;
    case 6:
    case 16:
      if (len != 5 || Word(pdu + 1) != address) return EXCHANGE_BAD_ANSWER;
      return EXCHANGE_OK;
    default:
      return EXCHANGE_BAD_ANSWER;
  }
}

const char* ExchangeErrorText(ExchangeError error) {
  switch (error) {
    case EXCHANGE_OK:
      return "ok";
    case EXCHANGE_TIMEOUT:
      return "no answer (time-out)";
    case EXCHANGE_BAD_CRC:
      return "answer with a bad CRC";
    case EXCHANGE_EXCEPTION:
      return "exception answer";
    case EXCHANGE_BAD_ANSWER:
      return "malformed answer";
    case EXCHANGE_LINK_DOWN:
      return "port not open";
    case EXCHANGE_SUSPECT:
      return "answer followed by another (dropped)";
  }
  return "unknown";
}
