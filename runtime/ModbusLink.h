#ifndef QOR_RUNTIME_MODBUSLINK_H
#define QOR_RUNTIME_MODBUSLINK_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host_types.h"

// One Modbus request as a device starts it.
struct ModbusRequest {
  int unit = 1;
  int function = 0;  // 3 read holding registers, 6 write single, 16 write multiple
  int address = 0;
  int count = 0;
  std::vector<uint16_t> values;  // what a write sends
};

// The controller's side of a Modbus line. A device starts one exchange at a time; the link
// answers through `done`, from within Exchange or later, with the answer's PDU (function
// code first, no unit id, no CRC) or with the reason the exchange failed.
class ModbusLink {
 public:
  using Done = std::function<void(ExchangeError error, const uint8_t* pdu, int len)>;

  virtual ~ModbusLink() = default;
  virtual bool Open(std::string& error) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  virtual void Exchange(const ModbusRequest& request, Done done) = 0;
  // The port it speaks on, for messages: a device path or host:port.
  virtual std::string Name() const = 0;
  // Frames the last exchange met that were no answer to its request (a late answer, another
  // transaction's or unit's), dropped before they reached the device; counting restarts at 0.
  virtual int TakeStale() { return 0; }
  // When the last exchange showed that its unit answers later than the line's time-outs allow
  // (a late answer drained after a time-out, or a second answer after the one taken), how
  // late that answer came, in ms after the request; -1 when it showed nothing of the kind.
  virtual int TakeLateMs() { return -1; }
};

// Checks a PDU against the request it answers: function, byte count, length and echoed
// address. The echoed value or count of a write is the device's to judge, not checked here.
ExchangeError CheckAnswer(int function, int address, int count, const uint8_t* pdu, int len);

const char* ExchangeErrorText(ExchangeError error);

#endif
