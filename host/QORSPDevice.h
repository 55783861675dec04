#ifndef QOR_HOST_QORSPDEVICE_H
#define QOR_HOST_QORSPDEVICE_H

#include <stdint.h>

#include <memory>
#include <string>

#include "QORVDevice.h"
#include "host_types.h"

// The framework's port keys of one device (the "portSetting" object of its settings).
struct SerialPortConfig {
  SerialPortConfig();

  std::string device;    // serial device path; empty when the device is on Modbus TCP
  std::string tcp_host;  // Modbus TCP server, used when device is empty
  int tcp_port;
  int unit_id;      // Modbus unit id, 1 to 247
  int baud;         // 0: the device's baud_rate_
  bool parity_set;  // false: parity from the device's serial_option_
  EnumParity parity;
  int data_bits;  // 0: 8
  int stop_bits;  // 0: from serial_option_
  int response_timeout_ms;
  int byte_timeout_ms;
};

// A device on a serial line (or a Modbus TCP connection) of the controller.
class QORSPDevice : public QORVDevice {
 public:
  QORSPDevice();
  virtual ~QORSPDevice();

  virtual void Reset();

  virtual int RefreshStatus();
  // One finished exchange: error EXCHANGE_OK with the answer's PDU, or a failure.
  virtual int process(int error, const unsigned char* pdu, int len);
  virtual bool IsProcessing() const;
  virtual bool IsStalled() const;
  virtual int SendData(const unsigned char* data, int len);
  virtual int SendParityData(const unsigned char* data, int len, EnumParity parity);
  virtual int OpenPort();
  virtual int ClosePort();

  // The line settings the port opens with: the port keys, else serial_option_ and baud_rate_.
  SerialPortConfig EffectivePort() const;

  // Host fields.
  int cmd_;
  // Line format code: 0 or 1 8N1, 2 8E1, 3 8O1, 4 8N2.
  uint8_t serial_option_;
  int baud_rate_;

 protected:
  // Marks a transaction in flight from now on.
  void BeginTransaction();

  SerialPortConfig port_;
  std::shared_ptr<ModbusLink> link_;
  bool processing_;
  int64_t processing_since_ms_;
};

#endif
