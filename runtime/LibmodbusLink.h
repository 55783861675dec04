#ifndef QOR_RUNTIME_LIBMODBUSLINK_H
#define QOR_RUNTIME_LIBMODBUSLINK_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ModbusLink.h"
#include "QORSPDevice.h"

typedef struct _modbus modbus_t;

// A real Modbus line through libmodbus: RTU on a serial device or pseudo-terminal, or a Modbus
// TCP connection. libmodbus opens the port and sets the line; the link frames each answer
// itself on libmodbus's descriptor, so that it can hold one exchange to a deadline and tell a
// late answer from the one asked for. A device sees a write's echo exactly as the slave sent it.
// Exchanges are synchronous: `done` runs before Exchange returns.
//
// An RTU answer is read whole: the link waits for its first byte, then for the line time of
// the bytes its request's answer has (its header first, so that a short or exception answer
// ends at once), and reads what has come; a few system calls a poll instead of one or two a
// byte. A serial port is held exclusively while open (PortLock).
class LibmodbusLink : public ModbusLink {
 public:
  // `line`: the port settings of the first device on the line (unit id aside, all devices on
  // the line must agree with them).
  explicit LibmodbusLink(const SerialPortConfig& line);
  ~LibmodbusLink() override;
  LibmodbusLink(const LibmodbusLink&) = delete;
  LibmodbusLink& operator=(const LibmodbusLink&) = delete;

  bool Open(std::string& error) override;
  void Close() override;
  bool IsOpen() const override;
  void Exchange(const ModbusRequest& request, Done done) override;
  std::string Name() const override;
  int TakeStale() override;
  int TakeLateMs() override;

  const SerialPortConfig& Line() const { return line_; }
  // What the last failed exchange or open ran into, in words ("Connection timed out").
  std::string LastFailure() const;

 private:
  ExchangeError Transact(const ModbusRequest& request, std::vector<uint8_t>& pdu);
  ExchangeError SendTcp(const ModbusRequest& request);
  ExchangeError ReceiveRtu(const ModbusRequest& request, int64_t sent_us, std::vector<uint8_t>& pdu);
  ExchangeError ReceiveTcp(const ModbusRequest& request, int64_t sent_us, std::vector<uint8_t>& pdu);
  ExchangeError Answer(const ModbusRequest& request, const uint8_t* adu, int header, int length,
                       std::vector<uint8_t>& pdu);
  ExchangeError ReadFailed(int result);
  ExchangeError TimedOut(bool at_deadline);
  ExchangeError Broken(ExchangeError error, const char* why, const uint8_t* tail, int tail_length);
  int Drain(const uint8_t* head, int head_length, int64_t quiet_us, int64_t limit_us, int64_t* first_us, int* unit);
  void DropTcp(int64_t limit_us);
  void Listen(const ModbusRequest& request, int64_t sent_us, ExchangeError& error);
  void Lose(const char* what, int error);
  void CloseLocked();

  const SerialPortConfig line_;
  mutable std::mutex mutex_;
  modbus_t* ctx_ = nullptr;
  int fd_ = -1;
  std::string last_failure_;
  uint16_t transaction_ = 0;  // the MBAP transaction id of the last TCP request
  // TCP bytes read past the last answer; the next exchange frames them first.
  uint8_t tcp_in_[2 * 260];
  int tcp_have_ = 0;
  int stale_ = 0;
  // Units whose answers were seen to come late, with the longest delay seen (µs after the
  // request); the last exchange's finding for TakeLateMs.
  std::map<int, int64_t> late_us_;
  int last_unit_ = -1;
  int64_t last_sent_us_ = 0;
  int late_ms_ = -1;
};

#endif
