#ifndef QOR_HOST_SPMODBUS_H
#define QOR_HOST_SPMODBUS_H

#include <stdint.h>
#include <stdio.h>

#include "QORSPDevice.h"

// A Modbus master device. The device starts a transaction with one of the modbus_ calls;
// the controller exchanges it on the line and hands the decoded answer to
// process_payload, or calls on_error when the exchange failed.
class SPModbus : public QORSPDevice {
 public:
  // What the words in resp_regs_ are.
  enum tab_type {
    TAB_HOLDING_REGISTERS = 0,  // a read: the registers in order
    TAB_WRITE_SINGLE = 1,       // a 0x06 answer: word 0 the echoed value, word 1 the address
    TAB_WRITE_MULTIPLE = 2      // a 0x10 answer: word 0 16, word 1 the echoed count, word 2 the address
  };

  // The largest read answer holds 125 registers.
  enum { MAX_RESPONSE_WORDS = 125 };

  SPModbus();
  virtual ~SPModbus();

  // Reads the framework's port keys (the "portSetting" object) and nothing else.
  virtual int InitSetting(const Json::Value& setting);
  virtual int process(int error, const unsigned char* pdu, int len);

  virtual int process_payload(tab_type table, unsigned int count) = 0;
  virtual int on_error() {
    puts("SPModbus get error");
    return 0;
  }

  // Start one transaction; 0 when it was sent, -1 when the line is not open.
  int modbus_read_registers(int start, int count);
  int modbus_write_register(int address, int value);
  int modbus_write_registers(int address, int count, const unsigned short* values);

  // Host field: the words of the last validated answer.
  uint16_t resp_regs_[MAX_RESPONSE_WORDS];

 private:
  int Start(int function, int address, int count, const unsigned short* values);

  int pending_function_;
  int pending_address_;
  int pending_count_;
};

#endif
