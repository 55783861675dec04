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
// TCP connection. Requests go out raw and answers come back as libmodbus framed and
// CRC-checked them, so a device sees a write's echo exactly as the slave sent it.
// Exchanges are synchronous: `done` runs before Exchange returns.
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

 private:
  ExchangeError Transact(const ModbusRequest& request, std::vector<uint8_t>& pdu);
  ExchangeError Receive(const ModbusRequest& request, std::vector<uint8_t>& pdu);
  void Lose(const char* what, int error);
  void CloseLocked();

  const SerialPortConfig line_;
  mutable std::mutex mutex_;
  modbus_t* ctx_ = nullptr;
  std::string last_failure_;
};

#endif
