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
// A serial port is held exclusively while open (PortLock).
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

  const SerialPortConfig& Line() const { return line_; }
  // What the last failed exchange or open ran into, in words ("Connection timed out").
  std::string LastFailure() const;

 private:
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
