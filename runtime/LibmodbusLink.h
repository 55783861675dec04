#ifndef QOR_RUNTIME_LIBMODBUSLINK_H
#define QOR_RUNTIME_LIBMODBUSLINK_H

#include <cstdint>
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
// A serial port is held exclusively while open: TIOCEXCL, and a process-associated fcntl write
// lock on the descriptor, whose holder's pid F_GETLK reports to a second program.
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
  std::string Name() const override { return Key(line_); }
  int TakeStale() override;

  const SerialPortConfig& Line() const { return line_; }
  // What the last failed exchange or open ran into, in words ("Connection timed out").
  std::string LastFailure() const;

  // What identifies a line: the serial device path, or host:port for Modbus TCP.
  static std::string Key(const SerialPortConfig& port);
  // The first line setting in which `b` differs from `a`, as text; empty when they agree.
  static std::string Disagreement(const SerialPortConfig& a, const SerialPortConfig& b);
  // Why libmodbus cannot open a line with these settings; empty when it can.
  static std::string Unsupported(const SerialPortConfig& port);
  // "9600 8N1"
  static std::string Format(const SerialPortConfig& port);
  // After a time-out on a serial line, how long the line must stay silent before the next
  // request: t3.5, the byte time-out, and the response time-out (at most a second of it), so
  // that an answer late by up to that much is drained, not taken for the next request's.
  static int GuardMs(const SerialPortConfig& port);
  // The longest one exchange waits for its answer, however slowly the bytes come: the response
  // and byte time-outs plus the time the longest frame takes on the line.
  static int DeadlineMs(const SerialPortConfig& port);

 private:
  bool Lock(modbus_t* ctx, std::string& error);
  ExchangeError Transact(const ModbusRequest& request, std::vector<uint8_t>& pdu);
  ExchangeError ReceiveRtu(const ModbusRequest& request, int64_t sent_ms, std::vector<uint8_t>& pdu);
  ExchangeError ReceiveTcp(const ModbusRequest& request, uint16_t transaction, int64_t sent_ms,
                           std::vector<uint8_t>& pdu);
  ExchangeError Answer(const ModbusRequest& request, const uint8_t* adu, int header, int length,
                       std::vector<uint8_t>& pdu);
  ExchangeError ReadFailed(int result);
  ExchangeError TimedOut(int64_t until, int64_t deadline);
  int DropWaiting();
  int Drain();
  void Lose(const char* what, int error);
  void CloseLocked();

  const SerialPortConfig line_;
  mutable std::mutex mutex_;
  modbus_t* ctx_ = nullptr;
  std::string last_failure_;
  uint16_t transaction_ = 0;  // the MBAP transaction id of the last TCP request
  int stale_ = 0;
};

#endif
