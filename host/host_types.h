#ifndef QOR_HOST_HOST_TYPES_H
#define QOR_HOST_HOST_TYPES_H

#include <string>

// The controller that owns the devices; a device reaches it for publication, history,
// threshold checks, handed-on requests and its Modbus line.
class QORController;

// The controller's Modbus line, shared by the devices configured on it.
class ModbusLink;

// One input of the batch threshold check: a signal key and the value measured for it.
struct rule_value {
  std::string key;
  float value;
};

enum EnumParity { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2 };

// How one exchange on a line ended.
enum ExchangeError {
  EXCHANGE_OK = 0,
  EXCHANGE_TIMEOUT,  // no answer, or an answer that stopped short
  EXCHANGE_BAD_CRC,
  EXCHANGE_EXCEPTION,   // the slave answered with a Modbus exception
  EXCHANGE_BAD_ANSWER,  // wrong unit, function, byte count or length
  EXCHANGE_LINK_DOWN,   // the port is not open or went away
  EXCHANGE_SUSPECT      // another answer followed: which one answers the request cannot be told
};

#endif
