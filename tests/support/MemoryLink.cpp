/*
 * Stands in for a Modbus line without any device. A request is either answered at once from a
 * preset read answer or parked with its callback until the test answers or fails it. Every parked
 * request ends through one delivery step, which frees the line before the callback runs.
 */
#include "MemoryLink.h"

#include <stdexcept>
#include <utility>

bool MemoryLink::Open(std::string& error) {
  if (open_fails_) {
    error = "memory line refuses to open";
    return false;
  }
  open_ = true;
  ++open_count_;
  return true;
}

void MemoryLink::Close() { open_ = false; }

void MemoryLink::Exchange(const ModbusRequest& request, Done done) {
  if (recording_) requests_.push_back(request);
  // A line carries one exchange at a time: one left unanswered has timed out.
  if (pending_) Fail(EXCHANGE_TIMEOUT);
  // The callback runs before Exchange returns, and nothing is left pending. Other functions, such
  // as writes, still wait for the test.
  if (!auto_read_.empty() && request.function == 3) {
    done(EXCHANGE_OK, auto_read_.data(), static_cast<int>(auto_read_.size()));
    return;
  }
  pending_request_ = request;
  pending_ = std::move(done);
}

void MemoryLink::Deliver(ExchangeError error, const uint8_t* pdu, int len) {
  if (!pending_) throw std::logic_error("MemoryLink: no request in flight");
  // The callback is moved out and pending_ cleared before the call, because the callback may start
  // the next Exchange, which must find the line free.
  Done done = std::move(pending_);
  pending_ = nullptr;
  done(error, pdu, len);
}

std::vector<uint8_t> MemoryLink::ReadAnswer(const std::vector<uint16_t>& words) {
  std::vector<uint8_t> pdu;
  // Function code, byte count, then each word with its high byte first: the word 0x1234 gives 03
  // 02 12 34. The count is one byte, so at most 127 words fit.
  pdu.push_back(3);
  pdu.push_back(static_cast<uint8_t>(2 * words.size()));
  for (uint16_t w : words) {
    pdu.push_back(static_cast<uint8_t>(w >> 8));
    pdu.push_back(static_cast<uint8_t>(w & 0xFF));
  }
  return pdu;
}

void MemoryLink::Answer(const std::vector<uint16_t>& words) { AnswerPdu(ReadAnswer(words)); }

void MemoryLink::AnswerEcho() {
  const ModbusRequest& r = pending_request_;
  // A single write (6) echoes its value, a multiple write its register count.
  AnswerEcho(r.function == 6 && !r.values.empty() ? r.values[0] : r.count);
}

void MemoryLink::AnswerEcho(int echoed) {
  const ModbusRequest& r = pending_request_;
  const std::vector<uint8_t> pdu = {static_cast<uint8_t>(r.function), static_cast<uint8_t>(r.address >> 8),
                                    static_cast<uint8_t>(r.address & 0xFF), static_cast<uint8_t>(echoed >> 8),
                                    static_cast<uint8_t>(echoed & 0xFF)};
  AnswerPdu(pdu);
}

void MemoryLink::AnswerPdu(const std::vector<uint8_t>& pdu) {
  Deliver(EXCHANGE_OK, pdu.data(), static_cast<int>(pdu.size()));
}

void MemoryLink::Fail(ExchangeError error) { Deliver(error, nullptr, 0); }

void MemoryLink::AnswerReadsWith(const std::vector<uint16_t>& words) { auto_read_ = ReadAnswer(words); }
