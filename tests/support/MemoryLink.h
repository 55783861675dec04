#ifndef QOR_TESTS_MEMORYLINK_H
#define QOR_TESTS_MEMORYLINK_H

#include <cstdint>
#include <string>
#include <vector>

#include "ModbusLink.h"

// A line in memory, for tests and benchmarks. It records every request and keeps the one
// in flight until the test answers it, with words or with an error, when it chooses.
class MemoryLink : public ModbusLink {
 public:
  bool Open(std::string& error) override;
  void Close() override;
  bool IsOpen() const override { return open_; }
  void Exchange(const ModbusRequest& request, Done done) override;
  std::string Name() const override { return "memory"; }

  const std::vector<ModbusRequest>& Requests() const { return requests_; }
  void ClearRequests() { requests_.clear(); }
  bool HasPending() const { return static_cast<bool>(pending_); }

  // Answers the read in flight with these register words.
  void Answer(const std::vector<uint16_t>& words);
  // Answers the write in flight with its own echo, or with `echoed` in place of the value
  // (0x06) or the count (0x10).
  void AnswerEcho();
  void AnswerEcho(int echoed);
  // Answers with any PDU (function code first).
  void AnswerPdu(const std::vector<uint8_t>& pdu);
  void Fail(ExchangeError error);

  // From now on, reads are answered at once, inside Exchange, with these words.
  void AnswerReadsWith(const std::vector<uint16_t>& words);
  // Whether requests are kept in Requests(); a benchmark turns it off.
  void SetRecording(bool on) { recording_ = on; }
  void SetOpenFails(bool fails) { open_fails_ = fails; }
  int OpenCount() const { return open_count_; }

 private:
  void Deliver(ExchangeError error, const uint8_t* pdu, int len);
  static std::vector<uint8_t> ReadAnswer(const std::vector<uint16_t>& words);

  bool open_ = false;
  bool open_fails_ = false;
  bool recording_ = true;
  int open_count_ = 0;
  std::vector<ModbusRequest> requests_;
  ModbusRequest pending_request_;
  Done pending_;
  std::vector<uint8_t> auto_read_;
};

#endif
