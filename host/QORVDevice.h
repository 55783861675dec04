/*
 * Sits between VDeviceInterface and the serial devices, overriding each pure operation of the
 * interface and adding calls for records, channels and child devices. A meter such as QLT507D
 * copies an answer into its own data, then calls RoundDone to complete the round. Round state is
 * held in public fields that subclasses read directly.
 */
#ifndef QOR_HOST_QORVDEVICE_H
#define QOR_HOST_QORVDEVICE_H

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "VDeviceInterface.h"
#include "host_types.h"

// A device of the controller: publication, history and threshold checks go through here.
class QORVDevice : public VDeviceInterface {
 public:
  QORVDevice();
  virtual ~QORVDevice();

  // Declaring this overload hides the base's string overload, so the using line below restores it;
  // the string form forwards its bytes and size here.
  virtual int LoadFromCache(const unsigned char* data, int len);
  using VDeviceInterface::LoadFromCache;
  virtual int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen, int& outUsed);
  virtual void RoundDone();
  virtual void Reset();
  virtual int InitV();
  virtual int Init();
  virtual int InitSetting(const Json::Value& setting);
  virtual bool IsSupportDevice(const std::string& type) const;

  // The default ignores the index and returns an empty pointer, so callers must test it before
  // dereferencing.
  virtual std::shared_ptr<QORVDevice> GetChildVDevice(unsigned int /*index*/) { return std::shared_ptr<QORVDevice>(); }
  virtual std::vector<std::shared_ptr<QORVDevice> > GetAllChildVDevices() {
    return std::vector<std::shared_ptr<QORVDevice> >();
  }
  virtual int SendSP(int record_id, const void* data, int len, bool delayed);
  virtual int SendDelayData(const void* data, int len);
  virtual int SendDoData(int channel, int value);
  virtual int ReadDi(int channel);
  virtual double ReadAi(int channel);
  virtual double Get_SP_Value(int index) const;

  bool DoBatchCheckThreshold(std::vector<rule_value>& rules);
  int SaveDeviceHistory(const void* data, int len);

  // The controller attaches itself before it hands the device its settings.
  void AttachController(QORController* controller) { controller_ = controller; }
  QORController* Controller() const { return controller_; }

  // Host fields.
  int16_t status_;
  // Local time, since QLT507D::Get_Value subtracts it from the local clock: an age of 60 seconds
  // still passes as fresh, 61 is stale.
  boost::posix_time::ptime last_update_;
  bool data_ready_;
  std::vector<rule_value> rule_values_;
  bool alarm_flag_;
  std::map<std::string, int> threshold_levels_;
  std::map<std::string, float> threshold_values_;

 private:
  QORController* controller_;
};

#endif
