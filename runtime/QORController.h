#ifndef QOR_RUNTIME_QORCONTROLLER_H
#define QOR_RUNTIME_QORCONTROLLER_H

#include <memory>
#include <string>
#include <vector>

#include "QORSPDevice.h"
#include "host_types.h"

class QORVDevice;

// Where a device's round ends up. The controller program implements it over its store;
// tests implement it as a recorder.
class QORController {
 public:
  virtual ~QORController() = default;

  // A record for the upper levels.
  virtual int Publish(QORVDevice& device, int record_id, const void* data, int len, bool delayed) = 0;
  virtual int SaveHistory(QORVDevice& device, const void* data, int len) = 0;
  // True when one of the rules raises an alarm.
  virtual bool CheckThresholds(QORVDevice& device, std::vector<rule_value>& rules) = 0;
  // The framework's own handling of a request the device hands on.
  virtual int HandleRequest(QORVDevice& device, int code, const void* in, int inLen, void* out, int outLen,
                            int& outUsed) = 0;
  // The line a device with these port settings speaks on; devices on one serial line share it.
  virtual std::shared_ptr<ModbusLink> LinkFor(const SerialPortConfig& port) = 0;

  // Notices for the controller's counters and messages.
  virtual void OnExchange(QORVDevice& /*device*/, ExchangeError /*error*/) {}
  virtual void OnPortOpen(QORVDevice& /*device*/, bool /*ok*/, const std::string& /*detail*/) {}
  // Frames the device's exchange dropped as no answer to its request; before its OnExchange.
  virtual void OnStale(QORVDevice& /*device*/, int /*frames*/) {}
  // The device's exchange showed that its meter answers later than its time-outs allow: an
  // answer came `late_ms` after the request (drained after a time-out, or a second answer after
  // the one taken, which the exchange then dropped); before its OnExchange.
  virtual void OnSuspect(QORVDevice& /*device*/, int /*late_ms*/) {}
};

#endif
